// Name lookup, the synchronous and asynchronous paths, and the answer
// guarantee of dispatcher.h.
#include "app/dispatcher.h"

#include <exception>
#include <memory>
#include <utility>

#include "core/json_reader.h"

namespace qv::app {

// Finds a command's row by name and turns the outcome of its binding into one answer. Synchronous
// rows run under a lock on the calling thread, the others in a pool task. Both paths go through
// run(), which turns exceptions into error text.
Error command_not_found(std::string_view name) { return fail("Command " + std::string(name) + " not found"); }

Dispatcher::Dispatcher(CommandTable table, CommandContext context, BlockingPool& pool)
    : table_(std::move(table)), context_(std::move(context)), pool_(pool) {}

void Dispatcher::handle_command(std::string name, std::string arguments, CommandResponder respond) {
  CommandMessage message{std::move(name), std::move(arguments), false, std::move(respond)};
  // False means the message was not moved from, so its name and responder are still usable here.
  if (!dispatch_command(message)) message.respond(command_not_found(message.name));
}

bool Dispatcher::dispatch_command(CommandMessage& message) {
  const CommandRow* row = table_.find(message.name);
  if (row == nullptr) return false;
  if (row->mode == CommandMode::kSync) {
    Result<std::string> answer = [&] {
      // The lock ends with this lambda, before the responder is called, so a responder that
      // dispatches another synchronous command does not deadlock on the non-recursive mutex.
      std::lock_guard lock(sync_mutex_);
      return run(*row, context_, message);
    }();
    message.respond(std::move(answer));
    return true;
  }
  // The task owns the message, its responder, its row and the state objects,
  // so it does not depend on the dispatcher living on.
  auto owned = std::make_shared<CommandMessage>(std::move(message));
  pool_.submit([row = *row, context = context_, owned] { owned->respond(run(row, context, *owned)); });
  return true;
}

Result<std::string> Dispatcher::run(const CommandRow& row, const CommandContext& context,
                                    const CommandMessage& message) {
  try {
    // Tested before parsing, so a raw bytes message never fails as malformed JSON.
    if (message.bytes_payload) return row.binding(CommandArguments::bytes_payload(row.name), context);
    auto parsed = parse_json(message.arguments, JsonReadOptions{.positions = JsonPositions::kOmit});
    if (!parsed.ok()) return fail("invalid arguments for command `" + row.name + "`: " + parsed.error());
    return row.binding(CommandArguments(row.name, std::move(parsed).value()), context);
  } catch (const std::exception& e) {
    return command_failed(row.name, e.what());
  } catch (...) {
    return command_failed(row.name, "unknown exception");
  }
}

}  // namespace qv::app
