// The fields of the application state, as a plain value: what
// `default_app_state` (core/model_catalogue.h) builds and what the state layer
// keeps behind its one mutex.
#pragma once

#include <string>
#include <vector>

#include "core/records/library_state.h"
#include "core/records/model_profile.h"

namespace qv {

struct AppStateData {
  std::vector<SourceFolder> source_folders;
  IndexingSummary indexing_summary;
  std::vector<ModelProfile> model_profiles;
  std::vector<ScenarioRoute> scenario_routes;
  std::vector<RuntimeProvider> runtime_providers;
  std::string selected_default_profile_id;
  std::string selected_runtime_provider_id;
  bool low_power_mode = false;

  bool operator==(const AppStateData&) const = default;
};

}  // namespace qv
