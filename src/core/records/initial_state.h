// `InitialState`: everything the front end needs to draw its first screen, as
// one answer: the library list and counters, the model catalogue with its
// routes and providers, the current model selection and the data locations.
// The application state builds it (state/app_state.h, snapshot_initial_state);
// the initial-state and factory-reset commands answer it.
#pragma once

#include <string>
#include <vector>

#include "core/json_writer.h"
#include "core/records/database_status.h"
#include "core/records/library_state.h"
#include "core/records/model_profile.h"

namespace qv {

struct InitialState {
  std::vector<SourceFolder> source_folders;
  IndexingSummary indexing_summary;
  std::vector<ModelProfile> model_profiles;
  std::vector<ScenarioRoute> scenario_routes;
  std::vector<RuntimeProvider> runtime_providers;
  std::string selected_default_profile_id;
  std::string selected_runtime_provider_id;
  DatabaseStatus database_status;

  bool operator==(const InitialState&) const = default;
};

// {"sourceFolders":[...],"indexingSummary":{...},"modelProfiles":[...],
//  "scenarioRoutes":[...],"runtimeProviders":[...],"selectedDefaultProfileId",
//  "selectedRuntimeProviderId","databaseStatus":{...}}
void write_json(JsonWriter& out, const InitialState& state);

}  // namespace qv
