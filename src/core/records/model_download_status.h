// ModelDownloadStatus: the state of a model download at one moment. The
// download control stores the latest one, the install and the parallel
// download advance it, and the front end receives it as an answer and inside
// the "model_download_progress" event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json_writer.h"

namespace qv {

struct ModelDownloadStatus {
  std::string profile_id;                   // the profile being installed
  std::string status;                       // "queued", "downloading", "verifying", "installing", "ready", "failed", "missing"
  std::optional<std::string> reason;        // a sentence for the user
  std::string manifest_url;                 // the profile's manifest address
  std::string model_assets_dir;             // the profile's model directory as text
  std::uint64_t downloaded_bytes = 0;       // never above total_bytes when that is known
  std::optional<std::uint64_t> total_bytes; // known only when every manifest entry has a size
  std::uint64_t files_completed = 0;        // found in place or fetched and installed
  std::uint64_t files_total = 0;            // entries of the manifest; 0 before it is read
  std::optional<std::string> current_file;  // manifest path of the file last concerned

  bool operator==(const ModelDownloadStatus&) const = default;
};

// Writes the compact object with the keys profileId, status, reason,
// manifestUrl, modelAssetsDir, downloadedBytes, totalBytes, filesCompleted,
// filesTotal, currentFile, in this order; absent optionals as null.
void write_json(JsonWriter& out, const ModelDownloadStatus& status);
std::string to_json(const ModelDownloadStatus& status);

// The payload of the "model_download_progress" event:
// {"type":"model_download_progress","status":{...}}.
std::string model_download_progress_event_json(const ModelDownloadStatus& status);

}  // namespace qv
