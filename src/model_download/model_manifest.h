// The model release service's manifest of one profile and the plan built from
// it: where the manifest lives, how it is read, which target path and address
// each listed file gets, and the order the files are fetched in. The install
// uses all of it; the download status constructors use `model_manifest_url`.
//
// Every function here is pure (apart from reading the environment) and may be
// called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qv::model_download {

// Base address of the model release service; each profile's manifest is
// served at <base>/<storage id>/latest.json. QUORVEL_MODEL_MANIFEST_BASE_URL
// replaces it, QUORVEL_MODEL_MANIFEST_URL replaces the whole manifest address.
inline constexpr const char* kDefaultModelReleaseBaseUrl = "https://models.quorvel.app/releases";

inline constexpr const char* kManifestUrlVariable = "QUORVEL_MODEL_MANIFEST_URL";
inline constexpr const char* kManifestBaseUrlVariable = "QUORVEL_MODEL_MANIFEST_BASE_URL";
inline constexpr const char* kDownloadConcurrencyVariable = "QUORVEL_MODEL_DOWNLOAD_CONCURRENCY";

// One entry of the manifest's `files`.
struct RemoteModelFile {
  std::string path;                        // as written; "/" and "\" both separate folders
  std::optional<std::string> url;          // absolute, or relative to the manifest's folder
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> sha256;       // hexadecimal, any case, blanks around allowed

  bool operator==(const RemoteModelFile&) const = default;
};

struct RemoteModelManifest {
  std::string profile_id;
  std::optional<std::string> model_version;  // read and not used
  std::vector<RemoteModelFile> files;        // in the service's order
};

// Reads a manifest strictly: exact keys, unknown keys skipped, a duplicate or
// missing required key or a wrong JSON type is an error, only white space may
// follow the object. Errors are the JSON reader's texts naming
// "struct RemoteModelManifest" or "struct RemoteModelFile".
Result<RemoteModelManifest> parse_remote_model_manifest(std::string_view json);

// One file that must be fetched.
struct ModelDownloadJob {
  RemoteModelFile entry;              // the manifest entry, as written
  std::string url;                    // absolute download address
  std::filesystem::path target_path;  // final place in the model directory
  std::uint64_t ordering_size = 0;    // size_bytes, or 0 without one
};

// The manifest address of a profile, read from the environment on every call.
// The download settings the environment gives. read_model_download_settings
// is the one reader of the environment; the download reads it once when it
// starts (and a status reads it when it is made), so a change applies to the
// next download without a restart. A value that is unset, not valid UTF-8 or
// (for the addresses) white space only is absent.
struct ModelDownloadSettings {
  std::optional<std::string> manifest_url;       // QUORVEL_MODEL_MANIFEST_URL
  std::optional<std::string> manifest_base_url;  // QUORVEL_MODEL_MANIFEST_BASE_URL
  std::optional<std::string> concurrency;        // QUORVEL_MODEL_DOWNLOAD_CONCURRENCY, as written
};
ModelDownloadSettings read_model_download_settings();

std::string model_manifest_url(const ModelDownloadSettings& settings, std::string_view profile_id);

// The folder of a manifest address: the text before its last "/" (the whole
// address when it has none).
std::string manifest_base_url(std::string_view manifest_url);

// The entry's digest trimmed and in lower case; none when absent or blank.
std::optional<std::string> expected_sha256(const RemoteModelFile& entry);

// The entry's path with every "\" turned into "/".
std::string normalized_manifest_path(std::string_view path);

// The entry's final path inside `model_dir`, or none when its path is unsafe:
// blank, absolute, holding ":" or a control character, or with an empty, "."
// or ".." segment.
std::optional<std::filesystem::path> model_file_target_path(const RemoteModelFile& entry,
                                                            const std::filesystem::path& model_dir);

// The entry's absolute download address: its `url` when that begins with
// "https://" or "http://", otherwise the url (or, without one, the path)
// resolved against the manifest's folder.
std::string model_file_download_url(const RemoteModelFile& entry, std::string_view manifest_url);

// Stable sort, largest ordering size first; entries without a size come last.
void sort_download_jobs(std::vector<ModelDownloadJob>& jobs);

}  // namespace qv::model_download
