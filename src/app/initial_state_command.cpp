// The initial-state command; see initial_state_command.h.
#include "app/initial_state_command.h"

#include "catalogue/source_folders.h"
#include "state/registered_database_status.h"

namespace qv::app {

Result<InitialState> app_get_initial_state(state::AppState& app_state, const DatabaseStatus& status,
                                           StartupMaintenance& maintenance,
                                           std::shared_ptr<vectors::VectorStore> store) {
  QV_TRY(std::string priority_strategy, app_state.priority_strategy());
  // Kept between calls while the catalogue is unchanged: the page asks on
  // every background refresh, and reading the counters costs a pass over
  // the library.
  QV_TRY_STATUS(app_state.refresh_library_state(status.sqlite_path, priority_strategy));
  maintenance.start_once(state::clone_database_status(status), std::move(store));
  return app_state.snapshot_initial_state(status);
}

}  // namespace qv::app
