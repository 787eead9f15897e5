// The command dispatcher: the one door from the page to the back end. The
// desktop shell hands it every command message (a name, the arguments as JSON
// text and a responder); the command host under tests/support does the same
// over JSON lines.
//
// The entry the shell calls, from its main thread:
//
//   dispatcher.handle_command(name, arguments_json, [](Result<std::string> answer) { ... });
//
// Exactly one answer goes to the responder for every message:
//   | answer.ok()   | the command's value as compact JSON text (the page parses it) |
//   | !answer.ok()  | the error text; the shell delivers it as a JSON string       |
//
//   | name                     | mode  | when the responder is called                  |
//   |--------------------------|-------|-----------------------------------------------|
//   | not one of the 34        |  -    | at once: "Command {name} not found"           |
//   | a synchronous command    | sync  | before handle_command returns, on its thread  |
//   | search_text/search_image | async | later, on a thread of the blocking pool       |
//
// So a responder must be safe to call from another thread (the shell posts the
// answer to its main loop) and must not throw. Answers of searches may come
// after answers of later commands.
//
// Rules:
//   1. Names match byte for byte, case-sensitive (command_table.h).
//   2. Synchronous commands run one at a time, in the order they reach the
//      dispatcher: the delivering thread runs them, and a lock keeps two
//      delivering threads from overlapping.
//   3. Asynchronous commands decode their arguments and take their state
//      objects inside their task, with the same texts; any number may be in
//      flight, up to the pool's size running at once.
//   4. Arguments text that is not JSON fails the command with "invalid
//      arguments for command `{name}`: {reader text}" (the page always sends
//      an object; the command host may not).
//   5. A body that throws is answered "command {name} failed: {what}", so even
//      a fault answers its caller.
//
// The dispatcher keeps no state of its own; the state objects come from the
// CommandContext it is built with.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "app/blocking_pool.h"
#include "app/command_context.h"
#include "app/command_table.h"
#include "core/result.h"

namespace qv::app {

// Receives the one answer of a command (see the table above).
using CommandResponder = std::function<void(Result<std::string>)>;

struct CommandMessage {
  std::string name;
  // The arguments as JSON text, normally an object ("{}" when none).
  std::string arguments;
  // The message body came as raw bytes: every argument of the command then
  // fails (command_arguments.h) and `arguments` is not read.
  bool bytes_payload = false;
  CommandResponder respond;
};

class Dispatcher {
 public:
  // `pool` must outlive the dispatcher. A started search owns copies of what
  // it needs (its row, the state objects, the message), so the dispatcher may
  // go before the searches it started have answered.
  Dispatcher(CommandTable table, CommandContext context, BlockingPool& pool);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The command bridge's entry: dispatches and answers unknown names itself.
  void handle_command(std::string name, std::string arguments, CommandResponder respond);

  // Runs a known command and returns true: a synchronous command has then
  // answered, an asynchronous one has been started. Returns false, without
  // touching `message`, when the name is not in the table; the caller answers
  // with command_not_found().
  bool dispatch_command(CommandMessage& message);

 private:
  // Decodes, takes the state objects and runs the binding; never throws.
  static Result<std::string> run(const CommandRow& row, const CommandContext& context,
                                 const CommandMessage& message);

  const CommandTable table_;
  const CommandContext context_;
  BlockingPool& pool_;
  // Held while a synchronous command runs (rule 2).
  std::mutex sync_mutex_;
};

// "Command {name} not found", with the name as received.
Error command_not_found(std::string_view name);

}  // namespace qv::app
