// The cache of parsed vector files (see vector_file_cache.h).
#include "vectors/vector_file_cache.h"

#include <cerrno>
#include <map>
#include <new>

#include "core/os_error.h"
#include "core/sync.h"
#include "vectors/parallel_work.h"
#include "vectors/vector_file.h"
#include "vectors/vector_layout.h"

namespace qv::vectors {
namespace {

// Brings spellings of one path that differ in trailing separators to the same key, so "a/b/" and
// "a/b" share an entry. Every access to entries_ must go through it.
std::filesystem::path cache_key(const std::filesystem::path& path) {
  std::filesystem::path key = path;
  while (!key.has_filename() && key.has_relative_path()) key = key.parent_path();
  return key;
}

SharedVectorBlock empty_block() { return VectorBlockBuilder().finish(); }

}  // namespace

// Serves the cached block while modification time and length both match the file, and otherwise
// parses it again. A missing file counts as empty and loses its entry; other metadata errors are
// returned, so they are not mistaken for an empty file.
Result<SharedVectorBlock> VectorFileCache::load(const std::filesystem::path& path) {
  try {
    const FileMetadataResult stat = read_file_metadata(path);
    if (!stat.metadata) {
      if (stat.error == ENOENT) {
        forget(path);
        return empty_block();
      }
      return fail(os_error_text(stat.error));
    }
    const FileMetadata& metadata = *stat.metadata;
    const std::filesystem::path key = cache_key(path);
    {
      // The lock covers only the lookup, so a slow parse does not hold up other files. Two threads
      // missing on the same file may both parse it, and the later store wins. A guard that is not
      // ok counts as a miss.
      auto guard = mutex_.lock();
      if (guard.ok()) {
        auto it = entries_.find(key);
        if (it != entries_.end() && it->second.modified_ns == metadata.modified_ns &&
            it->second.length == metadata.length) {
          return it->second.records;
        }
      }
    }
    QV_TRY(SharedVectorBlock block, load_vector_block(path));
    // The metadata was taken before the read. If the file changes in between, the entry carries
    // the older values, and the next load sees the mismatch and reads again.
    store(path, metadata.modified_ns, metadata.length, block);
    return block;
  } catch (const std::bad_alloc&) {
    return fail(os_error_text(ENOMEM));
  }
}

std::vector<Result<SharedVectorBlock>> VectorFileCache::load_many(std::span<const std::filesystem::path> paths,
                                                                  std::size_t max_threads) {
  // Each slot starts with a placeholder error and is written only by the task with its index, so
  // the workers need no lock and results line up with `paths`. One failed file does not stop the
  // others.
  std::vector<Result<SharedVectorBlock>> results(paths.size(), Result<SharedVectorBlock>(fail("not loaded")));
  run_parallel(paths.size(), max_threads, [&](std::size_t i) {
    try {
      results[i] = load(paths[i]);
    } catch (...) {
      results[i] = fail(os_error_text(ENOMEM));
    }
  });
  return results;
}

void VectorFileCache::store(const std::filesystem::path& path, std::optional<std::int64_t> modified_ns,
                            std::uint64_t length, SharedVectorBlock records) {
  try {
    const std::filesystem::path key = cache_key(path);
    auto guard = mutex_.lock();
    if (!guard.ok()) return;
    entries_.insert_or_assign(key, CachedVectorFile{modified_ns, length, std::move(records)});
  } catch (...) {
    // A failed store only costs a later re-read; the guard marked the cache untrusted.
  }
}

void VectorFileCache::forget(const std::filesystem::path& path) {
  try {
    const std::filesystem::path key = cache_key(path);
    auto guard = mutex_.lock();
    // Leaving the entry is harmless here, because load ignores entries whenever the guard is not
    // ok.
    if (!guard.ok()) return;
    entries_.erase(key);
  } catch (...) {
  }
}

bool VectorFileCache::contains(const std::filesystem::path& path) {
  const std::filesystem::path key = cache_key(path);
  auto guard = mutex_.lock();
  // Tells only whether an entry exists, not whether it still matches the file on disk.
  return guard.ok() && entries_.count(key) != 0;
}

// While guards are not ok, load reads from disk, store and forget do nothing, and contains answers
// false. The entries are not erased here, so they can be found again after clearing.
void VectorFileCache::poison_for_testing(bool poisoned) {
  if (poisoned) {
    mutex_.mark_poisoned();
  } else {
    mutex_.clear_poison();
  }
}

}  // namespace qv::vectors
