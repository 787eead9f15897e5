// The two search commands as the dispatcher calls them on its blocking pool:
// choose the model under the AppState lock (search_model.h), copy the data
// locations, then run the body (text_search.h, image_search.h).
//
// Errors: "app state lock poisoned" from the model choice, else the body's.
//
// Thread rule: any thread; the dispatcher runs them on the blocking pool, so a
// search never holds up the thread that delivers commands.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/image_search.h"
#include "app/search_services.h"
#include "app/text_search.h"
#include "core/records/asset_result.h"
#include "core/records/database_status.h"
#include "core/result.h"
#include "state/app_state.h"

namespace qv::app {

// The model choice of the search options: `scenario` and `profileIdOverride`.
struct SearchModelOptions {
  std::optional<std::string> scenario;
  std::optional<std::string> profile_id_override;
};

Result<std::vector<AssetResult>> search_text(state::AppState& state, const DatabaseStatus& database,
                                             SearchServices& services, const SearchModelOptions& model,
                                             const TextSearchRequest& request);

Result<std::vector<AssetResult>> search_image(state::AppState& state, const DatabaseStatus& database,
                                              SearchServices& services, const SearchModelOptions& model,
                                              const ImageSearchRequest& request);

}  // namespace qv::app
