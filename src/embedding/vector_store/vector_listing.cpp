// Listing and walking vector files (see vector_listing.h).
#include "embedding/vector_store/vector_listing.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

#include "core/os_error.h"
#include "embedding/vector_store/vector_layout.h"

namespace qv::vectors {
namespace {

// Finds vector files on disk as paths, without opening them. walk_into descends folder by folder
// and appends matches to one shared vector; walk_vector_files wraps it and turns a missing folder
// into an empty list and exhausted memory into an error. list_vector_files puts the shard first
// and the sorted result of that walk after it. A failure at any depth ends the whole walk, so a
// caller gets a complete list or an error, not a partial list.
Status walk_into(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return fail(os_error_text(ec));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(os_error_text(ec));
    const std::filesystem::directory_entry& entry = *it;
    const std::filesystem::file_status own = entry.symlink_status(ec);
    if (ec) return fail(os_error_text(ec));
    if (own.type() == std::filesystem::file_type::directory) {
      QV_TRY_STATUS(walk_into(entry.path(), out));
    } else if (has_vector_file_extension(entry.path())) {
      out.push_back(entry.path());
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if the
  // folder were finished. Without this check a listing cut short would pass as complete.
  if (ec) return fail(os_error_text(ec));
  return {};
}

}  // namespace

Result<std::vector<std::filesystem::path>> walk_vector_files(const std::filesystem::path& folder) {
  try {
    if (!read_file_metadata(folder).metadata) return std::vector<std::filesystem::path>{};
    std::vector<std::filesystem::path> out;
    QV_TRY_STATUS(walk_into(folder, out));
    return out;
  } catch (const std::bad_alloc&) {
    return fail(os_error_text(ENOMEM));
  }
}

Result<std::vector<std::filesystem::path>> list_vector_files(const std::filesystem::path& version_folder,
                                                             std::string_view modality, std::uint64_t dimension) {
  std::vector<std::filesystem::path> out;
  const std::filesystem::path shard = vector_shard_file(version_folder, modality, dimension);
  const FileMetadataResult shard_stat = read_file_metadata(shard);
  // A folder or other non-regular entry under the shard's name is passed over, and the buckets are
  // still listed.
  if (shard_stat.metadata && shard_stat.metadata->is_regular) out.push_back(shard);
  const std::filesystem::path buckets = vector_bucket_folder(version_folder, modality, dimension);
  const FileMetadataResult bucket_stat = read_file_metadata(buckets);
  if (bucket_stat.metadata && bucket_stat.metadata->is_directory) {
    QV_TRY(std::vector<std::filesystem::path> files, walk_vector_files(buckets));
    // path::operator< compares component by component, names by their bytes.
    std::stable_sort(files.begin(), files.end());
    out.insert(out.end(), files.begin(), files.end());
  }
  return out;
}

}  // namespace qv::vectors
