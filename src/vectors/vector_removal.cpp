// Removing assets' records from every vector file (see VectorStore::remove_assets
// in vector_store.h).
#include "vectors/vector_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

// Requires: the writer mutex held. The number of records taken out of `file`.
Result<std::uint64_t> remove_from_file(VectorFileCache& file_cache, const std::filesystem::path& file,
                                       const std::unordered_set<std::string_view>& ids) {
  // Held until the file is replaced or deleted, so no other process appends
  // between the read and the rename.
  UniqueFd lock;
  if (const int error = lock_vector_file(file, O_RDONLY, lock); error != 0) {
    if (error == ENOENT) {
      file_cache.forget(file);
      return std::uint64_t{0};
    }
    return fail(os_error_text(error));
  }
  QV_TRY(SharedVectorBlock block, load_vector_block(file));
  std::vector<std::size_t> kept;
  kept.reserve(block->size());
  for (std::size_t i = 0; i < block->size(); ++i) {
    if (ids.count(block->asset_id(i)) == 0) kept.push_back(i);
  }
  const std::uint64_t removed = block->size() - kept.size();
  if (removed == 0) return removed;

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
  VectorBlockBuilder builder;
  for (std::size_t i : kept) {
    views.push_back(block->record(i));
    builder.add(views.back());
  }
  std::string content;
  serialize_vector_records_object(views, content);
  if (is_ndjson_path(file)) content.push_back('\n');
  QV_TRY_STATUS(replace_file_content(file, content));

  const FileMetadataResult stat = read_file_metadata(file);
  if (!stat.metadata) {
    file_cache.forget(file);
  } else {
    file_cache.store(file, stat.metadata->modified_ns, stat.metadata->length, builder.finish());
  }
  return removed;
}

}  // namespace

Result<std::uint64_t> VectorStore::remove_assets(std::span<const std::string> asset_ids) {
  const std::filesystem::path& store_root = root_;
  try {
    if (asset_ids.empty()) return std::uint64_t{0};
    if (!read_file_metadata(store_root).metadata) return std::uint64_t{0};
    const std::unordered_set<std::string_view> ids(asset_ids.begin(), asset_ids.end());
    QV_TRY(std::vector<std::filesystem::path> files, walk_vector_files(store_root));
    std::uint64_t count = 0;
    for (const std::filesystem::path& file : files) {
      std::lock_guard<std::mutex> writer(writer_mutex_);
      QV_TRY(std::uint64_t removed, remove_from_file(file_cache_, file, ids));
      count += removed;
    }
    return count;
  } catch (const std::bad_alloc&) {
    return fail(os_error_text(ENOMEM));
  }
}

}  // namespace qv::vectors
