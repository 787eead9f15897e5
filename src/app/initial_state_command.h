// `app_get_initial_state`: everything the page needs for its first screen
// (library list and counters freshly loaded, model catalogue, routes,
// providers, selection, data locations). The first successful call of the
// process also starts the start-up maintenance (startup_maintenance.h); a
// failed call starts nothing and answers the catalogue's text unchanged.
//
// Thread rule: the dispatcher's thread; takes the AppState lock only inside
// its operations, one at a time.
#pragma once

#include <memory>

#include "app/startup_maintenance.h"
#include "core/records/database_status.h"
#include "core/records/initial_state.h"
#include "core/result.h"
#include "vectors/vector_store.h"
#include "state/app_state.h"

namespace qv::app {

// 1. the state's priority strategy; 2. load_library_state with it (failure:
// its text, nothing else happens); 3. store it; 4. start the maintenance once
// with a copy of `status`; 5. the initial-state snapshot with `status`.
Result<InitialState> app_get_initial_state(state::AppState& app_state, const DatabaseStatus& status,
                                           StartupMaintenance& maintenance,
                                           std::shared_ptr<vectors::VectorStore> store);

}  // namespace qv::app
