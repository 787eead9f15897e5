// JSON writer of ModelRuntimeStatus; see model_runtime_status.h.
#include "core/records/model_runtime_status.h"

#include "core/records/json_text.h"

namespace qv {

// Writes the status in call order, the single values first and the two lists last; to_json runs
// this same writer on a fresh JsonWriter, so both forms have the same layout.
void write_json(JsonWriter& out, const ModelRuntimeStatus& status) {
  out.begin_object()
      .field("selectedProfileId", status.selected_profile_id)
      .field("modelName", status.model_name)
      .field("runtimeProviderId", status.runtime_provider_id)
      .field("modelAssetsDir", status.model_assets_dir)
      .field("available", status.available)
      .field("status", status.status)
      .field("reason", status.reason)
      .field("embeddingDim", status.embedding_dim);
  // Each list needs its key written first, since write_json_array is given only the writer and the
  // values.
  out.key("requiredFiles");
  write_json_array(out, status.required_files);
  out.key("missingFiles");
  write_json_array(out, status.missing_files);
  out.end_object();
}

std::string to_json(const ModelRuntimeStatus& status) {
  JsonWriter out;
  write_json(out, status);
  return out.take();
}

}  // namespace qv
