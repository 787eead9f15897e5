/*
 * Works out where a profile's manifest lives, reads its JSON into records, and derives from each
 * entry a target path, a download address and a digest to compare with. The environment is read in
 * one function, and the rest work on the values handed to them, so no state is shared. Parsing
 * comes first, because the per-entry functions take the parsed record. Paths from the manifest are
 * checked segment by segment before they are joined to the model folder.
 */
#include "model_download/model_manifest.h"

#include <algorithm>
#include <cstdlib>

#include "core/ids.h"
#include "core/json_decode.h"
#include "core/json_reader.h"
#include "core/unicode.h"

namespace qv::model_download {

namespace {

// A variable that is set, valid UTF-8 and not blank; none otherwise.
std::optional<std::string> configured_value(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view value(raw);
  // Blank counts as unset, so a variable set to spaces falls through to the next source of the
  // address. The value itself is returned untrimmed.
  if (!is_valid_utf8(value) || is_blank(value)) return std::nullopt;
  return std::string(value);
}

bool is_absolute_web_address(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://");
}

// C0 controls, DEL and the C1 controls (U+0080..U+009F, encoded C2 80..C2 9F).
bool contains_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // In UTF-8 a C1 control takes two bytes, so the lead byte alone decides nothing: C2 85 is a
    // control, C2 A9 is not. The bounds check keeps a C2 at the very end from reading past the
    // text.
    if (byte == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

Result<RemoteModelFile> read_remote_model_file(const JsonValue& value) {
  RemoteModelFile file;
  json::RecordReader reader("RemoteModelFile");
  // The callbacks write straight into the local record by reference, so it must outlive the read
  // below. An absent optional key leaves its field at none.
  reader.required("path", [&](const JsonValue& v) { return json::assign(file.path, json::as_string(v)); })
      .optional("url", [&](const JsonValue& v) { return json::assign(file.url, json::as_optional(v, json::as_string)); })
      .optional("sizeBytes",
                [&](const JsonValue& v) { return json::assign(file.size_bytes, json::as_optional(v, json::as_u64)); })
      .optional("sha256",
                [&](const JsonValue& v) { return json::assign(file.sha256, json::as_optional(v, json::as_string)); });
  QV_TRY_STATUS(reader.read(value));
  return file;
}

}  // namespace

Result<RemoteModelManifest> parse_remote_model_manifest(std::string_view text) {
  QV_TRY(JsonValue document, parse_json(text));
  RemoteModelManifest manifest;
  json::RecordReader reader("RemoteModelManifest");
  reader.required("profileId", [&](const JsonValue& v) { return json::assign(manifest.profile_id, json::as_string(v)); })
      .optional("modelVersion",
                [&](const JsonValue& v) {
                  return json::assign(manifest.model_version, json::as_optional(v, json::as_string));
                })
      .required("files",
                [&](const JsonValue& v) { return json::assign(manifest.files, json::as_list(v, read_remote_model_file)); });
  // Leaves with the error here, so a half-filled manifest is never returned.
  QV_TRY_STATUS(reader.read(document));
  return manifest;
}

ModelDownloadSettings read_model_download_settings() {
  ModelDownloadSettings settings;
  settings.manifest_url = configured_value(kManifestUrlVariable);
  settings.manifest_base_url = configured_value(kManifestBaseUrlVariable);
  const char* concurrency = std::getenv(kDownloadConcurrencyVariable);
  // Blank text is kept, unlike for the addresses, because parse_download_concurrency turns it into
  // the default itself.
  if (concurrency != nullptr && is_valid_utf8(concurrency)) settings.concurrency = std::string(concurrency);
  return settings;
}

std::string model_manifest_url(const ModelDownloadSettings& settings, std::string_view profile_id) {
  // A full address wins outright; the profile id then plays no part in the result.
  if (settings.manifest_url) return *settings.manifest_url;
  // Trailing slashes go before the join adds its own: "x/releases//" with storage id "small" gives
  // "x/releases/small/latest.json".
  std::string base = settings.manifest_base_url.value_or(kDefaultModelReleaseBaseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + sanitize_storage_id(profile_id) + "/latest.json";
}

std::string manifest_base_url(std::string_view manifest_url) {
  auto slash = manifest_url.rfind('/');
  if (slash == std::string_view::npos) return std::string(manifest_url);
  return std::string(manifest_url.substr(0, slash));
}

std::optional<std::string> expected_sha256(const RemoteModelFile& entry) {
  if (!entry.sha256) return std::nullopt;
  std::string digest(trim_white_space(*entry.sha256));
  if (digest.empty()) return std::nullopt;
  // Plain ASCII folding, independent of the locale, so that digests can be compared as text.
  for (char& c : digest) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return digest;
}

std::string normalized_manifest_path(std::string_view path) {
  std::string normalized(path);
  std::replace(normalized.begin(), normalized.end(), '\\', '/');
  return normalized;
}

std::optional<std::filesystem::path> model_file_target_path(const RemoteModelFile& entry,
                                                            const std::filesystem::path& model_dir) {
  // Converting first matters: "\a" is then caught as a leading slash, and "a\..\b" splits into
  // segments the loop can reject.
  const std::string normalized = normalized_manifest_path(entry.path);
  if (is_blank(normalized) || normalized.starts_with('/') ||
      normalized.find(':') != std::string::npos || contains_control_character(normalized)) {
    return std::nullopt;
  }
  std::size_t begin = 0;
  while (true) {
    std::size_t end = normalized.find('/', begin);
    std::string_view segment = std::string_view(normalized).substr(
        begin, end == std::string::npos ? std::string::npos : end - begin);
    // Empty segments cover "a//b" and a trailing slash as in "a/"; ".." would climb out of the
    // model folder.
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  // The path is known to be relative here. An absolute right-hand side would make operator/
  // discard model_dir.
  return model_dir / std::filesystem::path(normalized);
}

std::string model_file_download_url(const RemoteModelFile& entry, std::string_view manifest_url) {
  // A blank url is treated like a missing one, so the path is used instead.
  const bool has_url = entry.url && !is_blank(*entry.url);
  if (has_url && is_absolute_web_address(*entry.url)) return *entry.url;
  std::string_view relative = has_url ? std::string_view(*entry.url) : std::string_view(entry.path);
  while (relative.starts_with('/')) relative.remove_prefix(1);
  return manifest_base_url(manifest_url) + "/" + std::string(relative);
}

void sort_download_jobs(std::vector<ModelDownloadJob>& jobs) {
  // Starting the largest files first keeps a long transfer from running alone at the end. Equal
  // sizes keep the manifest's order.
  std::stable_sort(jobs.begin(), jobs.end(), [](const ModelDownloadJob& a, const ModelDownloadJob& b) {
    return a.ordering_size > b.ordering_size;
  });
}

}  // namespace qv::model_download
