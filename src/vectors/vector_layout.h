// Where the vector store keeps its files: the bucket rule and the folder and
// file names below the store root, plus the small file-system helpers (file
// metadata, I/O error texts) that every store operation shares.
//
//   | level | entry                       | name                                          |
//   |-------|-----------------------------|-----------------------------------------------|
//   | 1     | profile folder              | sanitize_storage_id(profile)                  |
//   | 2     | version folder              | sanitize_storage_id(version)                  |
//   | 3     | bucket folder               | sanitize_storage_id(modality) "-" D ".buckets" |
//   | 4     | bucket file (in the above)  | "00.ndjson" ... "63.ndjson"                   |
//   | 3     | shard file (beside folder)  | sanitize_storage_id(modality) "-" D ".json"    |
//
// Bucket rule: the lowest six bits of the 64-bit FNV-1a hash of the asset id's
// bytes exactly as given, so every record of one asset (for one profile,
// version, modality and dimension) lands in one file.
//
// Thread rule: pure functions and plain system calls; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::vectors {

inline constexpr unsigned kVectorBucketCount = 64;

// 0..63.
unsigned vector_bucket_of(std::string_view asset_id);

// sanitize_storage_id(modality) + "-" + dimension in decimal.
std::string vector_file_stem(std::string_view modality, std::uint64_t dimension);

// "NN.ndjson" with the bucket zero-padded to two digits.
std::string vector_bucket_file_name(unsigned bucket);

std::filesystem::path vector_profile_folder(const std::filesystem::path& store_root, std::string_view profile_id);
std::filesystem::path vector_version_folder(const std::filesystem::path& store_root, std::string_view profile_id,
                                            std::string_view model_version);
// The bucket folder and shard file of one modality and dimension in a version folder.
std::filesystem::path vector_bucket_folder(const std::filesystem::path& version_folder, std::string_view modality,
                                           std::uint64_t dimension);
std::filesystem::path vector_shard_file(const std::filesystem::path& version_folder, std::string_view modality,
                                        std::uint64_t dimension);

struct VectorFileKey {
  std::string_view model_profile_id;
  std::string_view model_version;
  std::string_view modality;
  std::uint64_t embedding_dim = 0;
  std::string_view asset_id;
};
// The bucket file a record with these fields is appended to.
std::filesystem::path vector_bucket_file_for(const std::filesystem::path& store_root, const VectorFileKey& key);

// True when the extension is "ndjson" in any ASCII letter case.
bool is_ndjson_path(const std::filesystem::path& path);
// True when the extension is "ndjson" or "json" in any ASCII letter case.
bool has_vector_file_extension(const std::filesystem::path& path);

// What the store needs of a file's metadata (links followed).
struct FileMetadata {
  std::uint64_t length = 0;
  // Last modification, nanoseconds since the epoch.
  std::optional<std::int64_t> modified_ns;
  bool is_regular = false;
  bool is_directory = false;
};

// The metadata of `path`, or the failing errno value.
struct FileMetadataResult {
  std::optional<FileMetadata> metadata;
  int error = 0;  // errno when !metadata
};
FileMetadataResult read_file_metadata(const std::filesystem::path& path);

}  // namespace qv::vectors
