// Taking records out of every vector file (see VectorStore::remove_assets,
// remove_duplicates and asset_ids in vector_store.h).
#include "vectors/vector_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>
#include <tuple>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/os_error.h"
#include "core/unique_fd.h"
#include "vectors/vector_file.h"
#include "vectors/vector_file_writer.h"
#include "vectors/vector_layout.h"
#include "vectors/vector_listing.h"

namespace qv::vectors {
namespace {

// Which records of a block stay: the indexes, ascending.
using KeepRule = std::function<std::vector<std::size_t>(const VectorBlock& block)>;

// Requires: the writer mutex held. The number of records taken out of `file`.
Result<std::uint64_t> remove_from_file(VectorFileCache& file_cache, const std::filesystem::path& file,
                                       const KeepRule& keep) {
  // Held until the file is replaced or deleted, so no other process appends
  // between the read and the rename.
  UniqueFd lock;
  // Read access is enough, since the file is replaced or deleted by path and not written through
  // this descriptor. ENOENT means the file went away after it was listed: nothing to remove, but a
  // cached block for it must go.
  if (const int error = lock_vector_file(file, O_RDONLY, lock); error != 0) {
    if (error == ENOENT) {
      file_cache.forget(file);
      return std::uint64_t{0};
    }
    return fail(os_error_text(error));
  }
  // Loaded only after the lock is held, so the indexes chosen by `keep` and the rewrite below rest
  // on the same content.
  QV_TRY(SharedVectorBlock block, load_vector_block(file));
  const std::vector<std::size_t> kept = keep(*block);
  const std::uint64_t removed = block->size() - kept.size();
  // With nothing to take out, the file and its cache entry stay as they are, so a run over
  // unaffected files only reads.
  if (removed == 0) return removed;

  // A file left without records is deleted, not rewritten as an empty list. The cache entry goes
  // only after unlink succeeds, so a failure leaves both in place.
  if (kept.empty()) {
    if (::unlink(file.c_str()) != 0) return fail(os_error_text(errno));
    file_cache.forget(file);
    return removed;
  }

  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail(os_error_text(ec));
  std::vector<VectorRecordView> views;
  views.reserve(kept.size());
  // The builder takes the same kept records as the text, so the cache can be refreshed without
  // reading the new file back. The views point into `block`, which must stay alive until both are
  // done.
  VectorBlockBuilder builder;
  for (std::size_t i : kept) {
    views.push_back(block->record(i));
    builder.add(views.back());
  }
  std::string content;
  // All kept records go into one object, so a bucket file of several lines comes out as a single
  // line. Its line feed lets the next append start a line of its own.
  serialize_vector_records_object(views, content);
  if (is_ndjson_path(file)) content.push_back('\n');
  QV_TRY_STATUS(replace_file_content(file, content));

  // Read after the replacement, because the cache entry must carry the new file's time and length.
  // If they cannot be read, the entry is dropped, as it would describe the old content.
  const FileMetadataResult stat = read_file_metadata(file);
  if (!stat.metadata) {
    file_cache.forget(file);
  } else {
    file_cache.store(file, stat.metadata->modified_ns, stat.metadata->length, builder.finish());
  }
  return removed;
}

// Every record of the file but those of `ids`.
KeepRule all_but(const std::unordered_set<std::string_view>& ids) {
  // The rule holds `ids` by reference, and `ids` holds views of the caller's strings; both must
  // outlive every call of the rule.
  return [&ids](const VectorBlock& block) {
    std::vector<std::size_t> kept;
    kept.reserve(block.size());
    for (std::size_t i = 0; i < block.size(); ++i) {
      if (ids.count(block.asset_id(i)) == 0) kept.push_back(i);
    }
    return kept;
  };
}

// The last record of each asset, profile, version and modality in the file
// (the one a search counts), in file order.
std::vector<std::size_t> last_of_each(const VectorBlock& block) {
  std::set<std::tuple<std::string_view, std::string_view, std::string_view, std::string_view>> seen;
  std::vector<std::size_t> kept;
  // Walks backwards so that the first record met for a key is its last in the file. The test
  // precedes the decrement, so an empty block is never entered. For records A, B, A under one
  // profile, version and modality, this keeps 2 then 1, and the reversal below gives 1, 2.
  for (std::size_t i = block.size(); i-- > 0;) {
    const VectorRecordView record = block.record(i);
    if (seen.emplace(record.asset_id, record.model_profile_id, record.model_version, record.modality).second) {
      kept.push_back(i);
    }
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

}  // namespace

Result<std::uint64_t> VectorStore::remove_duplicates(const StopAsked& stop) {
  try {
    if (!read_file_metadata(root_).metadata) return std::uint64_t{0};
    QV_TRY(std::vector<std::filesystem::path> files, walk_vector_files(root_));
    return remove_duplicates_in(files, stop);
  } catch (const std::bad_alloc&) {
    return fail(os_error_text(ENOMEM));
  }
}

// Duplicates are judged within one file: an asset with a record in each of two files keeps both.
Result<std::uint64_t> VectorStore::remove_duplicates_in(std::span<const std::filesystem::path> files,
                                                        const StopAsked& stop) {
  try {
    std::uint64_t count = 0;
    for (const std::filesystem::path& file : files) {
      // Asked between files only, so a stop never leaves a file half done; the count so far is
      // returned as a success.
      if (stop && stop()) break;
      // Taken anew for each file, so other writers of this store can get in between files during a
      // long run.
      std::lock_guard<std::mutex> writer(writer_mutex_);
      // The first failure ends the run with the error alone; files already rewritten stay
      // rewritten.
      QV_TRY(std::uint64_t removed, remove_from_file(file_cache_, file, last_of_each));
      count += removed;
    }
    return count;
  } catch (const std::bad_alloc&) {
    return fail(os_error_text(ENOMEM));
  }
}

Result<std::vector<std::string>> VectorStore::asset_ids(const StopAsked& stop) {
  QV_TRY(Survey found, survey(stop));
  return std::move(found.asset_ids);
}

Result<VectorStore::Survey> VectorStore::survey(const StopAsked& stop) {
  try {
    // The transparent comparison lets find take a string_view, so a string is built only for a new
    // id. The set also makes the resulting list sorted and free of repeats.
    std::set<std::string, std::less<>> ids;
    Survey found;
    if (!read_file_metadata(root_).metadata) return found;
    QV_TRY(std::vector<std::filesystem::path> files, walk_vector_files(root_));
    for (const std::filesystem::path& file : files) {
      if (stop && stop()) break;
      auto block = load_vector_block(file);
      if (!block.ok()) {
        if (!read_file_metadata(file).metadata) continue;  // removed since the walk
        return fail(block.error());
      }
      for (std::size_t i = 0; i < (*block)->size(); ++i) {
        const std::string_view id = (*block)->asset_id(i);
        if (ids.find(id) == ids.end()) ids.emplace(id);
      }
      // Fewer survivors than records means duplicates: A, B, A gives 2 against 3.
      if (last_of_each(**block).size() < (*block)->size()) found.files_with_duplicates.push_back(file);
    }
    found.asset_ids.assign(ids.begin(), ids.end());
    return found;
  } catch (const std::bad_alloc&) {
    return fail(os_error_text(ENOMEM));
  }
}

Result<std::uint64_t> VectorStore::remove_assets(std::span<const std::string> asset_ids, const StopAsked& stop) {
  const std::filesystem::path& store_root = root_;
  try {
    if (asset_ids.empty()) return std::uint64_t{0};
    if (!read_file_metadata(store_root).metadata) return std::uint64_t{0};
    // Views of the caller's strings, valid for this call; an id given twice counts once.
    const std::unordered_set<std::string_view> ids(asset_ids.begin(), asset_ids.end());
    QV_TRY(std::vector<std::filesystem::path> files, walk_vector_files(store_root));
    std::uint64_t count = 0;
    for (const std::filesystem::path& file : files) {
      if (stop && stop()) break;
      std::lock_guard<std::mutex> writer(writer_mutex_);
      QV_TRY(std::uint64_t removed, remove_from_file(file_cache_, file, all_but(ids)));
      count += removed;
    }
    return count;
  } catch (const std::bad_alloc&) {
    return fail(os_error_text(ENOMEM));
  }
}

}  // namespace qv::vectors
