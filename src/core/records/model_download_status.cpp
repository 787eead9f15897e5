// JSON writers of ModelDownloadStatus and its progress event; see model_download_status.h.
#include "core/records/model_download_status.h"

#include "core/records/indexing_event.h"

namespace qv {

// Writes a download status as JSON, either bare through to_json or inside a progress event. The
// event path goes out through event_json and comes back to this writer for the nested object.
void write_json(JsonWriter& out, const ModelDownloadStatus& status) {
  out.begin_object()
      .field("profileId", status.profile_id)
      .field("status", status.status)
      .field("reason", status.reason)
      .field("manifestUrl", status.manifest_url)
      .field("modelAssetsDir", status.model_assets_dir)
      .field("downloadedBytes", status.downloaded_bytes)
      .field("totalBytes", status.total_bytes)
      .field("filesCompleted", status.files_completed)
      .field("filesTotal", status.files_total)
      .field("currentFile", status.current_file)
      .end_object();
}

std::string to_json(const ModelDownloadStatus& status) {
  JsonWriter out;
  write_json(out, status);
  return out.take();
}

std::string model_download_progress_event_json(const ModelDownloadStatus& status) {
  // The status is copied into a temporary event, which converts to the IndexingEvent variant for
  // the call.
  return event_json(ModelDownloadProgressEvent{status});
}

}  // namespace qv
