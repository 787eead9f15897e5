// JSON writer of the model selection; see model_runtime_settings.h.
#include "core/records/model_runtime_settings.h"

namespace qv {

void write_json(JsonWriter& out, const ModelRuntimeSettings& settings) {
  out.begin_object()
      .field("selectedDefaultProfileId", settings.selected_default_profile_id)
      .field("selectedRuntimeProviderId", settings.selected_runtime_provider_id)
      .end_object();
}

}  // namespace qv
