// Bucket rule, store layout names and shared file helpers (see vector_layout.h).
#include "vectors/vector_layout.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "core/ids.h"

namespace qv::vectors {
namespace {

// `wanted` has to be lower case without its dot, because only the path's letters are folded. For
// "05.NDJSON" the extension is ".NDJSON", seven characters against six plus one, and the loop
// compares from index 1, past the dot.
bool extension_equals_ascii_case(const std::filesystem::path& path, std::string_view wanted) {
  const std::string ext = path.extension().string();  // ".ndjson" or empty
  // Also turns away a path without an extension, whose empty string would otherwise be indexed out
  // of range below.
  if (ext.size() != wanted.size() + 1) return false;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    char c = ext[i + 1];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != wanted[i]) return false;
  }
  return true;
}

}  // namespace

unsigned vector_bucket_of(std::string_view asset_id) {
  // The mask equals a modulo only while kVectorBucketCount is a power of two: a hash ending in
  // 0xC5 gives 0xC5 & 63 = 5. Changing the count or the hash would send an asset's new records to
  // a different file than its old ones.
  return static_cast<unsigned>(fnv1a_64(asset_id) & (kVectorBucketCount - 1));
}

std::string vector_file_stem(std::string_view modality, std::uint64_t dimension) {
  return sanitize_storage_id(modality) + "-" + std::to_string(dimension);
}

std::string vector_bucket_file_name(unsigned bucket) {
  // Buckets up to 63 need ten bytes: two digits, ".ndjson" and the terminator. Bucket 5 becomes
  // "05.ndjson"; the zero padding makes the byte order of names follow the bucket numbers.
  char name[16];
  std::snprintf(name, sizeof name, "%02u.ndjson", bucket);
  return name;
}

std::filesystem::path vector_profile_folder(const std::filesystem::path& store_root, std::string_view profile_id) {
  return store_root / sanitize_storage_id(profile_id);
}

std::filesystem::path vector_version_folder(const std::filesystem::path& store_root, std::string_view profile_id,
                                            std::string_view model_version) {
  return vector_profile_folder(store_root, profile_id) / sanitize_storage_id(model_version);
}

std::filesystem::path vector_bucket_folder(const std::filesystem::path& version_folder, std::string_view modality,
                                           std::uint64_t dimension) {
  return version_folder / (vector_file_stem(modality, dimension) + ".buckets");
}

std::filesystem::path vector_shard_file(const std::filesystem::path& version_folder, std::string_view modality,
                                        std::uint64_t dimension) {
  return version_folder / (vector_file_stem(modality, dimension) + ".json");
}

std::filesystem::path vector_bucket_file_for(const std::filesystem::path& store_root, const VectorFileKey& key) {
  // The asset id enters the path only through its hash, so it needs no sanitizing. The folder
  // comes from the same helper the listing uses, which is what lets appended records be found
  // again.
  return vector_bucket_folder(vector_version_folder(store_root, key.model_profile_id, key.model_version),
                              key.modality, key.embedding_dim) /
         vector_bucket_file_name(vector_bucket_of(key.asset_id));
}

bool is_ndjson_path(const std::filesystem::path& path) { return extension_equals_ascii_case(path, "ndjson"); }

bool has_vector_file_extension(const std::filesystem::path& path) {
  return extension_equals_ascii_case(path, "ndjson") || extension_equals_ascii_case(path, "json");
}

FileMetadataResult read_file_metadata(const std::filesystem::path& path) {
  struct stat st;
  // errno is copied straight into the result, before another call can overwrite it.
  if (::stat(path.c_str(), &st) != 0) return FileMetadataResult{std::nullopt, errno};
  FileMetadata metadata;
  metadata.length = static_cast<std::uint64_t>(st.st_size);
  // Widened to 64 bits before multiplying; 2 s and 5 ns give 2000000005.
  metadata.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  metadata.is_regular = S_ISREG(st.st_mode);
  metadata.is_directory = S_ISDIR(st.st_mode);
  return FileMetadataResult{metadata, 0};
}

}  // namespace qv::vectors
