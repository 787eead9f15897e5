// The one state object that is registered in two steps: its holder with the
// others, its value by the start-up set-up.
#include "app/command_context.h"

namespace qv::app {

Error command_failed(std::string_view command, std::string_view cause) {
  return fail("command " + std::string(command) + " failed: " + std::string(cause));
}

Result<std::shared_ptr<const DatabaseStatus>> take_database_status(const CommandContext& context,
                                                                   std::string_view command) {
  QV_TRY(state::RegisteredDatabaseStatus * holder, take_state(context.database_status, "databaseStatus", command));
  return holder->get();
}

}  // namespace qv::app
