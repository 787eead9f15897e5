// VectorFileCache: the map from a vector file's path to its parsed block,
// kept until the file changes. One belongs to each VectorStore; the search
// loads every file through it, appends and removals keep it honest (forget /
// store).
//
// Invariants:
//   1. An entry holds the modification time and length the file had when it
//      was read (or rewritten); a cached load returns the entry only while
//      both still match, so a changed file is always re-read.
//   2. Blocks handed out are immutable and shared; replacing or dropping an
//      entry never changes a block a caller already holds.
//   3. The mutex is held for one lookup, store or removal, never while a file
//      is read or parsed. If a holder ever fails while holding it, the cache
//      stops trusting itself: lookups miss, stores and removals do nothing,
//      and loads still succeed by reading the file.
//   4. Keys compare component by component; a trailing separator or doubled
//      separators name the same entry.
//
// Thread rule: every member may be called from any thread.
#pragma once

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
#include "vectors/vector_block.h"

namespace qv::vectors {

using SharedVectorBlock = std::shared_ptr<const VectorBlock>;

struct CachedVectorFile {
  std::optional<std::int64_t> modified_ns;
  std::uint64_t length = 0;
  SharedVectorBlock records;
};

class VectorFileCache {
 public:
  VectorFileCache() = default;
  VectorFileCache(const VectorFileCache&) = delete;
  VectorFileCache& operator=(const VectorFileCache&) = delete;

  // The records of one file through the cache: a missing file gives an empty
  // block (and drops its entry); other metadata failures and read or parse
  // failures give their texts (a stale entry then stays in place).
  Result<SharedVectorBlock> load(const std::filesystem::path& path);

  // Several files at once, results in the order of `paths`. Files missing
  // from the cache are read and parsed in parallel (up to `max_threads`, 0 =
  // every processor); each file follows load exactly.
  std::vector<Result<SharedVectorBlock>> load_many(std::span<const std::filesystem::path> paths,
                                                   std::size_t max_threads = 0);

  void store(const std::filesystem::path& path, std::optional<std::int64_t> modified_ns, std::uint64_t length,
             SharedVectorBlock records);
  void forget(const std::filesystem::path& path);

  // For tests: whether an entry exists for `path`; and marking the mutex as
  // held by a failed holder (it is cleared with the second call).
  bool contains(const std::filesystem::path& path);
  void poison_for_testing(bool poisoned);

 private:
  PoisonableMutex mutex_{"vector file cache lock poisoned"};
  // Guarded by mutex_.
  std::map<std::filesystem::path, CachedVectorFile> entries_;
};

}  // namespace qv::vectors
