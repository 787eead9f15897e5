// The command table: the 34 names the page may send, whether each runs
// synchronously on the delivering thread or as a task on the blocking pool,
// and the binding that decodes its arguments, takes its state objects and
// runs its body. The dispatcher (dispatcher.h) looks names up here.
//
// A binding decodes the arguments in the order its row lists them (the first
// failure is the answer, see command_arguments.h), then takes the state
// objects in their listed order, then runs the body, and answers the body's
// value as compact JSON text or the body's error text unchanged.
//
// Thread rule: a table is read-only once built; replace_binding() only before
// it is handed to a dispatcher.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_arguments.h"
#include "app/command_context.h"
#include "core/result.h"

namespace qv::app {

enum class CommandMode {
  kSync,   // runs to the end inside dispatch, one at a time, in arrival order
  kAsync,  // runs as a task on the blocking pool; may overlap anything
};

// Answers the command: compact JSON text of its value, or its error text.
using CommandBinding = std::function<Result<std::string>(const CommandArguments&, const CommandContext&)>;

struct CommandRow {
  std::string name;
  CommandMode mode = CommandMode::kSync;
  CommandBinding binding;
};

class CommandTable {
 public:
  // The application's table: all 34 commands with their bindings.
  static CommandTable standard();

  // The row whose name equals `name` byte for byte (case-sensitive, no
  // prefixes or aliases), or nullptr.
  const CommandRow* find(std::string_view name) const;

  // Swaps the binding of a listed command; false when `name` is not listed.
  // For tests that need a body under their control.
  bool replace_binding(std::string_view name, CommandBinding binding);

  const std::vector<CommandRow>& rows() const { return rows_; }

 private:
  std::vector<CommandRow> rows_;
};

}  // namespace qv::app
