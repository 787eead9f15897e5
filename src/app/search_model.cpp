/*
 * Settles which model profile a search uses and pairs that choice with a copy of the data
 * locations. Profiles, routes and defaults are taken in a single state read, so the chosen id and
 * the returned profile list match each other.
 */
#include "app/search_model.h"

#include <algorithm>
#include <utility>

#include "state/registered_database_status.h"

namespace qv::app {

Result<SearchModelChoice> resolve_search_model(state::AppState& state, const std::optional<std::string>& scenario,
                                               const std::optional<std::string>& profile_id_override) {
  return state.read([&](const AppStateData& data) {
    std::string candidate = data.selected_default_profile_id;
    // An override shuts out the scenario altogether: if its id is unknown, the default is used,
    // not the scenario's route.
    if (profile_id_override) {
      candidate = *profile_id_override;
    } else if (scenario) {
      auto route = std::find_if(data.scenario_routes.begin(), data.scenario_routes.end(),
                                [&](const ScenarioRoute& r) { return r.scenario == *scenario && r.enabled; });
      // A scenario with no enabled route keeps the default set above.
      if (route != data.scenario_routes.end()) candidate = route->primary_profile;
    }
    const bool known = std::any_of(data.model_profiles.begin(), data.model_profiles.end(),
                                   [&](const ModelProfile& profile) { return profile.id == candidate; });
    // A route naming "p9" after that profile was removed falls back to the default instead of
    // failing the search.
    return SearchModelChoice{data.model_profiles, known ? candidate : data.selected_default_profile_id,
                             data.selected_runtime_provider_id};
  });
}

Result<SearchContext> choose_search_context(state::AppState& state, const DatabaseStatus& database,
                                            const SearchModelOptions& options) {
  QV_TRY(SearchModelChoice choice, resolve_search_model(state, options.scenario, options.profile_id_override));
  return SearchContext{state::clone_database_status(database), std::move(choice)};
}

}  // namespace qv::app
