// VectorStore: the embedding vectors on disk under one root folder, with the
// caches and the writer lock that belong to them. The application owns one
// (as it owns its RunnerCache); dropping it drops its caches, and a factory
// reset or a test simply builds a new one. Two stores over one folder would
// each order only their own writes, so a process keeps one per folder.
//
// append (vector_append.cpp): adding finished embeddings. The embedding run
// calls it once per flushed batch, before it records the batch in the
// catalogue. Records are checked first, all of them, and nothing is written
// when one fails:
//   | failure                                         | text                                          |
//   |-------------------------------------------------|-----------------------------------------------|
//   | vectorStoreId or assetId blank (Unicode spaces) | "vector record requires ids"                  |
//   | embeddingDim 0 or != number of components       | "vector dimension mismatch for asset {assetId}"|
//   | a NaN or infinite component                     | "vector contains non-finite values for {assetId}" |
// Then records are grouped by (profile, version, modality, dimension, bucket),
// the texts as they stand, groups in ascending order; each group becomes
// exactly one line at the end of its bucket file, records in input order.
// A group that fails ends the call: groups before it stay appended, none
// after it is written.
//
// remove_assets (vector_removal.cpp): taking every record of given assets out
// of the whole store (all profiles, versions, modalities and dimensions;
// bucket and shard files); the application calls it when it purges assets.
// Per file, in walk order: read it (directly, not through the cache); if no
// record matches, leave it alone; if none is left, delete it (folders stay);
// otherwise replace it with the kept records, in order: a bucket file becomes
// one batch line plus a line feed, a shard one object without one. The cache
// then holds the kept records (or forgets a deleted file). The first failure
// ends the removal with its text; files handled before it keep their changes.
//
// search (vector_search.cpp, described in vector_search.h). Ranking runs on
// the store's worker pool (parallel_work.h), whose helper threads sleep
// between searches and end with the store.
//
// Thread rule: every member may be called from any thread. File changes are
// ordered by the store's writer mutex (vector_file_writer.h): a removal's
// read-filter-replace of one file runs under it, so concurrent appends are
// never lost.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "vectors/parallel_work.h"
#include "vectors/vector_file_cache.h"
#include "vectors/vector_record.h"
#include "vectors/vector_search.h"

namespace qv::vectors {

// Asked between files by the passes over the whole store: true when the
// caller wants the pass to end early (the application is closing).
using StopAsked = std::function<bool()>;

class VectorStore {
 public:
  explicit VectorStore(std::filesystem::path root) : root_(std::move(root)) {}
  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // The number of records written (all of them), or an error text.
  Result<std::uint64_t> append(std::span<const VectorRecord> records);

  // The number of records removed (records, not assets), or an error text.
  // An empty id list, or a root that does not exist, gives 0.
  // `stop` (when given) is asked before each file: once it answers true the
  // call ends with what it removed so far; every file is whole either way.
  Result<std::uint64_t> remove_assets(std::span<const std::string> asset_ids, const StopAsked& stop = {});

  // Takes out, file by file as remove_assets does, every record that a later
  // record of the same file repeats (same asset, profile, version and
  // modality): an embedding run stopped between appending a batch and
  // recording it in the catalogue appends the batch again when it resumes.
  // The later record is the one a search counts, so ranking is unchanged.
  // The number of records removed, or an error text. `stop` as for
  // remove_assets.
  Result<std::uint64_t> remove_duplicates(const StopAsked& stop = {});

  // remove_duplicates over the given files only (those a survey found).
  Result<std::uint64_t> remove_duplicates_in(std::span<const std::filesystem::path> files,
                                             const StopAsked& stop = {});

  // Every asset id that has a record in the store, distinct and ascending;
  // a root that does not exist gives none. `stop` (when given) is asked
  // before each file: once it answers true, the ids of the files read so far.
  Result<std::vector<std::string>> asset_ids(const StopAsked& stop = {});

  // asset_ids, and from the same one read of each file the files that hold
  // a record a later record of the file repeats (what remove_duplicates
  // would rewrite): reading every file is the cost of both.
  struct Survey {
    std::vector<std::string> asset_ids;
    std::vector<std::filesystem::path> files_with_duplicates;
  };
  Result<Survey> survey(const StopAsked& stop = {});

  // The hits in rank order, or an error text.
  Result<std::vector<VectorSearchHit>> search(const VectorQuery& query, const VectorSearchOptions& options = {});

  // The caches, for tests that look inside or distrust them.
  VectorFileCache& file_cache() { return file_cache_; }
  MergedVectorCache& merged_cache() { return merged_cache_; }

 private:
  const std::filesystem::path root_;
  // Held around every file change (see vector_file_writer.h).
  std::mutex writer_mutex_;
  VectorFileCache file_cache_;
  MergedVectorCache merged_cache_;
  // Scores warm searches; its helpers start with the first large search.
  WorkerPool scoring_pool_;
};

}  // namespace qv::vectors
