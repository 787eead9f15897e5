// The bodies of the error commands that change more than the catalogue's
// error rows: removing the assets behind errors from search (and reloading
// the library list and counters into AppState).
//
// Thread rule: the dispatcher's thread; the AppState lock is taken only for
// short copies and the final store, never across catalogue work.
#pragma once

#include <string>
#include <vector>

#include "core/records/database_status.h"
#include "core/records/library_state.h"
#include "core/result.h"
#include "state/app_state.h"

namespace qv::app {

// Marks the asset behind each id removed (catalogue::remove_error_assets),
// then reloads the library state with the current priority strategy and
// answers it. Thumbnail files and stored vectors stay on disk.
Result<LibraryState> remove_error_assets(state::AppState& state, const DatabaseStatus& database,
                                         const std::vector<std::string>& ids);

}  // namespace qv::app
