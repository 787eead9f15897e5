// VectorStore::search: ranks the stored vectors of one model profile against a
// query vector by cosine similarity. The semantic text search and the image
// search both call it (modality "image", the profile's model version).
//
// Steps: an empty query gives no hits; a non-finite component fails with
// "query vector contains non-finite values"; a profile folder without
// readable metadata gives no hits; the limit is 1 for 0 and at most 5,000.
// With a model version, the version folder's files of the query's dimension
// are listed, their signatures (path, size, modification time) taken, and
// the merged records come from MergedVectorCache while the signatures match,
// else are merged afresh (files loaded through the file cache, in parallel)
// and stored. When an entry exists, it is ranked while the calling thread
// lists and signs the files, and its answer is kept only if they match; the
// answer and the errors are those of checking first. Without one, every version folder of the profile is merged,
// later folders winning, without the merged cache.
//
// MergedVectorCache: one per VectorStore, one mutex held only to look up or store an
// entry (never while files are read or records scored). Its key is the store
// folder as written, the profile id, model version, modality and dimension
// joined with ":". Entries are replaced, never removed. A failed holder of
// its mutex makes searches bypass it (they merge afresh and answer normally).
//
// Thread rule: any thread, several searches at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/sync.h"
#include "vectors/merged_vectors.h"
#include "vectors/vector_record.h"

namespace qv::vectors {

struct VectorQuery {
  std::string model_profile_id;
  std::string modality;
  std::vector<float> vector;
  std::optional<std::string> model_version;  // absent: every version folder
  std::uint64_t limit = 0;
};

inline constexpr std::uint64_t kMaxVectorSearchHits = 5000;

// How the search may use the machine (not part of the query's meaning).
struct VectorSearchOptions {
  // Threads for loading changed files and scoring large stores; 0 = every processor.
  std::size_t max_threads = 0;
};

struct VectorFileSignature {
  std::string path;
  std::uint64_t length = 0;
  std::optional<std::int64_t> modified_ns;

  friend bool operator==(const VectorFileSignature&, const VectorFileSignature&) = default;
};

class MergedVectorCache {
 public:
  MergedVectorCache() = default;
  MergedVectorCache(const MergedVectorCache&) = delete;
  MergedVectorCache& operator=(const MergedVectorCache&) = delete;

  // An entry as stored: the merged records and the signatures of the files
  // they were built from.
  struct Snapshot {
    std::shared_ptr<const std::vector<VectorFileSignature>> signatures;
    std::shared_ptr<const MergedVectors> merged;
  };

  // The entry under `key` whatever its signatures: the caller compares them
  // with the files' own; nothing when there is none (or while untrusted).
  std::optional<Snapshot> latest(const std::string& key);
  void store(const std::string& key, std::vector<VectorFileSignature> signatures,
             std::shared_ptr<const MergedVectors> merged);

  // For tests: marks the mutex as held by a failed holder (cleared with
  // false); and whether an entry exists under a key.
  void poison_for_testing(bool poisoned);
  bool contains(const std::string& key);

 private:
  PoisonableMutex mutex_{"merged vector cache lock poisoned"};
  // Guarded by mutex_.
  std::map<std::string, Snapshot> entries_;
};

// 1 for 0, kMaxVectorSearchHits above it, else `limit`.
std::size_t effective_vector_search_limit(std::uint64_t limit);

// The plain definition, record by record: scores every record with
// cosine_score, sorts by score then asset id, keeps `limit` hits. The search
// gets the same answer through MergedVectors::rank.
std::vector<VectorSearchHit> score_and_rank_hits(std::span<const VectorRecord> records, std::span<const float> query,
                                                 std::size_t limit);

// The hit of one record, or nothing (dimension mismatch, zero norm,
// non-finite score).
std::optional<VectorSearchHit> cosine_score(const VectorRecord& record, std::span<const float> query);

}  // namespace qv::vectors
