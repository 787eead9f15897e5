/*
 * Reads the priority strategy before it changes the catalogue, so a failed read leaves the assets
 * untouched, and reloads only after the removal has succeeded.
 */
#include "app/error_commands.h"

#include "catalogue/error_items.h"

namespace qv::app {

Result<LibraryState> remove_error_assets(state::AppState& state, const DatabaseStatus& database,
                                         const std::vector<std::string>& ids) {
  QV_TRY(auto strategy, state.priority_strategy());
  QV_TRY_STATUS(catalogue::remove_error_assets(database.sqlite_path, ids));
  return state.refresh_library_state(database.sqlite_path, strategy);
}

}  // namespace qv::app
