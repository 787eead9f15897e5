// Which model profile a search uses, chosen under the AppState lock before
// the search leaves for the blocking pool: the explicit override, else the
// primary profile of the enabled route of the requested scenario, else the
// selected default; a candidate that names no profile falls back to the
// selected default (even when that names none either: the search then runs
// without a semantic phase).
//
// Thread rule: takes the AppState lock for the whole choice and nothing else;
// any thread (the search commands choose on the blocking pool).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/records/database_status.h"
#include "core/records/model_profile.h"
#include "core/result.h"
#include "state/app_state.h"

namespace qv::app {

struct SearchModelChoice {
  std::vector<ModelProfile> model_profiles;  // a copy of the whole list
  std::string profile_id;
  std::string runtime_provider_id;

  bool operator==(const SearchModelChoice&) const = default;
};

// Fails only with "app state lock poisoned".
Result<SearchModelChoice> resolve_search_model(state::AppState& state, const std::optional<std::string>& scenario,
                                               const std::optional<std::string>& profile_id_override);

// The model choice of the search options: `scenario` and `profileIdOverride`.
struct SearchModelOptions {
  std::optional<std::string> scenario;
  std::optional<std::string> profile_id_override;
};

// What a search command hands to the blocking work: copies of the data
// locations and of the model choice.
struct SearchContext {
  DatabaseStatus database;
  SearchModelChoice model;
};

// The model chosen as above and the data locations copied. Fails only with
// "app state lock poisoned".
Result<SearchContext> choose_search_context(state::AppState& state, const DatabaseStatus& database,
                                            const SearchModelOptions& options);

}  // namespace qv::app
