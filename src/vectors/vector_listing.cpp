// Listing and walking vector files (see vector_listing.h).
#include "vectors/vector_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "core/os_error.h"
#include "vectors/vector_layout.h"

namespace qv::vectors {
namespace {

// Adds to `out` in whatever order the system returns entries, so callers needing an order must
// sort. After a failure `out` may hold part of the tree.
Status walk_into(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return fail(os_error_text(ec));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(os_error_text(ec));
    const std::filesystem::directory_entry& entry = *it;
    // Looks at the entry itself, not at a link's target, so a linked folder is not entered and a
    // link cycle cannot make the recursion endless.
    const std::filesystem::file_status own = entry.symlink_status(ec);
    if (ec) return fail(os_error_text(ec));
    if (own.type() == std::filesystem::file_type::directory) {
      // The type is tested before the name: a folder called "x.json" is walked, never listed as a
      // file.
      QV_TRY_STATUS(walk_into(entry.path(), out));
    } else if (has_vector_file_extension(entry.path())) {
      out.push_back(entry.path());
    }
  }
  // A failed increment turns the iterator into the end iterator, which ends the loop before its
  // own check runs. Without this test a partial listing would pass as complete.
  if (ec) return fail(os_error_text(ec));
  return {};
}

// Must compute the same values as read_file_metadata: list_vector_files_with_metadata returns one
// or the other depending on its path, and a file's time must not depend on which was taken.
FileMetadata metadata_of(const struct stat& st) {
  FileMetadata metadata;
  metadata.length = static_cast<std::uint64_t>(st.st_size);
  metadata.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  metadata.is_regular = S_ISREG(st.st_mode);
  metadata.is_directory = S_ISDIR(st.st_mode);
  return metadata;
}

// Closes the folder on every way out.
struct FolderCloser {
  void operator()(DIR* folder) const { ::closedir(folder); }
};

// The vector files directly in `buckets` with their metadata, in name order,
// when the folder holds no subfolder and every step succeeds; nothing
// otherwise (the caller then takes the general path). A missing folder, or
// one that is not a folder, gives an empty list, as list_vector_files skips it.
std::optional<std::vector<ListedVectorFile>> list_flat_bucket_folder(const std::filesystem::path& buckets) {
  // O_DIRECTORY makes the open fail with ENOTDIR when the path is something other than a folder.
  const int fd = ::open(buckets.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::vector<ListedVectorFile>{};
    return std::nullopt;
  }
  std::unique_ptr<DIR, FolderCloser> folder(::fdopendir(fd));
  // fdopendir takes over the descriptor only when it succeeds. After that closedir closes it, so
  // `fd` may still be used below but must not be closed by hand.
  if (!folder) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(folder.get());
    if (entry == nullptr) {
      if (errno != 0) return std::nullopt;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    // Some file systems leave the type unknown. Links are not followed here, so a link to a folder
    // does not count as a subfolder, just as in walk_into.
    if (type == DT_UNKNOWN) {
      struct stat own;
      if (::fstatat(fd, entry->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
      if (S_ISDIR(own.st_mode)) type = DT_DIR;
    }
    if (type == DT_DIR) return std::nullopt;
    // The name is copied because the next readdir may overwrite the entry it points into.
    if (has_vector_file_extension(std::filesystem::path(name))) names.emplace_back(name);
  }
  // Names of one folder: byte order is the component order list_vector_files sorts by.
  std::sort(names.begin(), names.end());
  std::vector<ListedVectorFile> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    struct stat st;
    // Links are followed this time, matching read_file_metadata. A file deleted since the scan, or
    // a dangling link, abandons the quick path.
    if (::fstatat(fd, name.c_str(), &st, 0) != 0) return std::nullopt;
    out.push_back(ListedVectorFile{buckets / name, metadata_of(st)});
  }
  return out;
}

}  // namespace

Result<std::vector<ListedVectorFile>> list_vector_files_with_metadata(const std::filesystem::path& version_folder,
                                                                     std::string_view modality,
                                                                     std::uint64_t dimension) {
  try {
    const std::filesystem::path shard = vector_shard_file(version_folder, modality, dimension);
    struct stat shard_stat;
    // `shard_stat` is filled only when stat succeeds, so it may be read only under `has_shard`.
    const bool has_shard = ::stat(shard.c_str(), &shard_stat) == 0 && S_ISREG(shard_stat.st_mode);
    // An empty list still counts as an answer; only nullopt falls through to the general path.
    if (std::optional<std::vector<ListedVectorFile>> buckets =
            list_flat_bucket_folder(vector_bucket_folder(version_folder, modality, dimension))) {
      if (has_shard) buckets->insert(buckets->begin(), ListedVectorFile{shard, metadata_of(shard_stat)});
      return std::move(*buckets);
    }
    // Starts afresh, shard included; nothing from the abandoned attempt is reused.
    QV_TRY(std::vector<std::filesystem::path> files, list_vector_files(version_folder, modality, dimension));
    std::vector<ListedVectorFile> out;
    out.reserve(files.size());
    for (std::filesystem::path& file : files) {
      const FileMetadataResult stat = read_file_metadata(file);
      // One file whose metadata cannot be read fails the whole call instead of being left out.
      if (!stat.metadata) return fail(os_error_text(stat.error));
      out.push_back(ListedVectorFile{std::move(file), *stat.metadata});
    }
    return out;
  } catch (const std::bad_alloc&) {
    return fail(os_error_text(ENOMEM));
  }
}

Result<std::vector<std::filesystem::path>> walk_vector_files(const std::filesystem::path& folder) {
  try {
    // Every metadata failure counts as "no files", not just a missing folder. A path that exists
    // but is no folder passes here and fails in walk_into.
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
  if (shard_stat.metadata && shard_stat.metadata->is_regular) out.push_back(shard);
  const std::filesystem::path buckets = vector_bucket_folder(version_folder, modality, dimension);
  const FileMetadataResult bucket_stat = read_file_metadata(buckets);
  if (bucket_stat.metadata && bucket_stat.metadata->is_directory) {
    // Sorting by component differs from sorting whole strings: "a/01.ndjson" comes before
    // "a-b.ndjson", although '-' is a lower byte than '/'.
    QV_TRY(std::vector<std::filesystem::path> files, walk_vector_files(buckets));
    // path::operator< compares component by component, names by their bytes.
    std::stable_sort(files.begin(), files.end());
    // The shard stays outside the sort so that it remains first; sorted together, ".buckets" would
    // come before ".json".
    out.insert(out.end(), files.begin(), files.end());
  }
  return out;
}

}  // namespace qv::vectors
