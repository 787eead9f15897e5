// The process-wide cache of parsed vector files (see vector_file_cache.h).
#include "embedding/vector_store/vector_file_cache.h"

#include <cerrno>
#include <map>
#include <new>

#include "core/os_error.h"
#include "core/sync.h"
#include "embedding/vector_store/parallel_work.h"
#include "embedding/vector_store/vector_file.h"
#include "embedding/vector_store/vector_layout.h"

namespace qv {
namespace {

// Keeps parsed vector files in one map for the whole process and reuses an entry while the file's
// modification time and length still match. A load checks the file first, then looks for a match,
// and on a miss parses the file and stores the result. Loading several files runs that same path
// on parallel threads. If the lock reports an error, loads parse from disk and stores are dropped.
struct FileCache {
  PoisonableMutex mutex{"vector file cache lock poisoned"};
  // Guarded by mutex.
  std::map<std::filesystem::path, CachedVectorFile> entries;
};

FileCache& file_cache() {
  static FileCache cache;
  return cache;
}

// Strips trailing separators so that "a/b.json/" and "a/b.json" share one entry; the loop stops at
// a bare root.
std::filesystem::path cache_key(const std::filesystem::path& path) {
  std::filesystem::path key = path;
  while (!key.has_filename() && key.has_relative_path()) key = key.parent_path();
  return key;
}

SharedVectorBlock empty_block() { return VectorBlockBuilder().finish(); }

}  // namespace

Result<SharedVectorBlock> load_vector_file_cached(const std::filesystem::path& path) {
  try {
    // Taken before the content is read. If the file changes in between, the entry carries the
    // older stamp, and a later load that sees a different time or length parses again.
    const FileMetadataResult stat = read_file_metadata(path);
    if (!stat.metadata) {
      // A missing file counts as an empty one and loses its entry. Other errors are returned and
      // leave the entry alone.
      if (stat.error == ENOENT) {
        forget_vector_file(path);
        return empty_block();
      }
      return fail(os_error_text(stat.error));
    }
    const FileMetadata& metadata = *stat.metadata;
    const std::filesystem::path key = cache_key(path);
    FileCache& cache = file_cache();
    {
      auto guard = cache.mutex.lock();
      if (guard.ok()) {
        auto it = cache.entries.find(key);
        if (it != cache.entries.end() && it->second.modified_ns == metadata.modified_ns &&
            it->second.length == metadata.length) {
          return it->second.records;
        }
      }
    }
    // Runs without the cache lock, so a long parse does not block other files. Two threads missing
    // the same file may both parse it, and the later store replaces the earlier.
    QV_TRY(SharedVectorBlock block, load_vector_block(path));
    cache_vector_file(path, metadata.modified_ns, metadata.length, block);
    return block;
  } catch (const std::bad_alloc&) {
    return fail(os_error_text(ENOMEM));
  }
}

std::vector<Result<SharedVectorBlock>> load_vector_files_cached(std::span<const std::filesystem::path> paths,
                                                                std::size_t max_threads) {
  // Sized up front so each index writes only its own slot, which needs no lock and keeps the
  // results in the order of paths.
  std::vector<Result<SharedVectorBlock>> results(paths.size(), Result<SharedVectorBlock>(fail("not loaded")));
  run_parallel(paths.size(), max_threads, [&](std::size_t i) {
    try {
      results[i] = load_vector_file_cached(paths[i]);
    } catch (...) {
      // run_parallel's work must not throw, so whatever escapes the load becomes an out-of-memory
      // error for this path alone.
      results[i] = fail(os_error_text(ENOMEM));
    }
  });
  return results;
}

void cache_vector_file(const std::filesystem::path& path, std::optional<std::int64_t> modified_ns,
                       std::uint64_t length, SharedVectorBlock records) {
  try {
    FileCache& cache = file_cache();
    // Built before locking, so a failed allocation here does not unwind through the guard and
    // poison the cache.
    const std::filesystem::path key = cache_key(path);
    auto guard = cache.mutex.lock();
    if (!guard.ok()) return;
    cache.entries.insert_or_assign(key, CachedVectorFile{modified_ns, length, std::move(records)});
  } catch (...) {
    // A failed store only costs a later re-read; the guard marked the cache untrusted.
  }
}

// Does nothing for a path without an entry. With a poisoned lock the entry stays, but loads do not
// consult it then.
void forget_vector_file(const std::filesystem::path& path) {
  try {
    FileCache& cache = file_cache();
    const std::filesystem::path key = cache_key(path);
    auto guard = cache.mutex.lock();
    if (!guard.ok()) return;
    cache.entries.erase(key);
  } catch (...) {
  }
}

// Also answers false when the lock is poisoned, even if the entry exists.
bool vector_file_cache_contains(const std::filesystem::path& path) {
  FileCache& cache = file_cache();
  const std::filesystem::path key = cache_key(path);
  auto guard = cache.mutex.lock();
  return guard.ok() && cache.entries.count(key) != 0;
}

void poison_vector_file_cache_for_testing(bool poisoned) {
  FileCache& cache = file_cache();
  if (poisoned) {
    cache.mutex.mark_poisoned();
  } else {
    cache.mutex.clear_poison();
  }
}

}  // namespace qv
