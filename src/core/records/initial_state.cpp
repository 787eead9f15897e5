// JSON writer of InitialState; see initial_state.h.
#include "core/records/initial_state.h"

#include "core/records/json_text.h"

namespace qv {

// Builds the first-screen answer as one object by alternating keys with the writers of the nested
// lists and records. Each of those values is written by a separate call, so its key must come
// immediately before it; the two selected ids are plain fields.
void write_json(JsonWriter& out, const InitialState& state) {
  out.begin_object().key("sourceFolders");
  write_json_array(out, state.source_folders);
  out.key("indexingSummary");
  write_json(out, state.indexing_summary);
  out.key("modelProfiles");
  write_json_array(out, state.model_profiles);
  out.key("scenarioRoutes");
  write_json_array(out, state.scenario_routes);
  out.key("runtimeProviders");
  write_json_array(out, state.runtime_providers);
  out.field("selectedDefaultProfileId", state.selected_default_profile_id)
      .field("selectedRuntimeProviderId", state.selected_runtime_provider_id)
      .key("databaseStatus");
  write_json(out, state.database_status);
  out.end_object();
}

}  // namespace qv
