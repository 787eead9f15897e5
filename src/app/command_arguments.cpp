// Key lookup and the plain argument kinds of command_arguments.h.
#include "app/command_arguments.h"

#include <algorithm>

#include "app/argument_records.h"
#include "core/json_decode.h"

namespace qv::app {

// Works recursively: array elements are replaced in place, object members are sorted and merged
// into a new object, other values come back unchanged. For {"b":1,"a":2,"b":3} the sort gives a:2,
// b:1, b:3 and the merge leaves a:2, b:3.
JsonValue hold_as_map(JsonValue value) {
  if (value.is_array()) {
    for (JsonValue& element : value.elements()) element = hold_as_map(std::move(element));
    return value;
  }
  if (!value.is_object()) return value;
  JsonMembers& members = value.members();
  // Stable sort keeps repeated keys in written order, so the last written is
  // the last of its run.
  std::stable_sort(members.begin(), members.end(),
                   [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; });
  JsonMembers held;
  held.reserve(members.size());
  for (JsonMember& member : members) {
    member.value = hold_as_map(std::move(member.value));
    if (!held.empty() && held.back().key == member.key) {
      held.back().value = std::move(member.value);
    } else {
      held.push_back(std::move(member));
    }
  }
  // The merged object is a fresh value, so the original's position has to be carried over by hand.
  JsonPosition position = value.position();
  JsonValue out = JsonValue::object(std::move(held));
  out.set_position(position);
  return out;
}

// The conversion happens once, here, so later lookups and record decoders can rely on sorted,
// unique keys.
CommandArguments::CommandArguments(std::string command, JsonValue arguments)
    : CommandArguments(std::move(command), hold_as_map(std::move(arguments)), false) {}

CommandArguments::CommandArguments(std::string command, JsonValue arguments, bool bytes_payload)
    : command_(std::move(command)), arguments_(std::move(arguments)), bytes_payload_(bytes_payload) {}

// The null only fills the member: find() tests the flag first and fails for every key.
CommandArguments CommandArguments::bytes_payload(std::string command) {
  return CommandArguments(std::move(command), JsonValue::null(), true);
}

Error CommandArguments::invalid_args(std::string_view key, std::string_view inner) const {
  return fail("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(inner));
}

Result<const JsonValue*> CommandArguments::find(std::string_view key) const {
  if (bytes_payload_) {
    return invalid_args(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                 " but the IPC call used a bytes payload");
  }
  // A nullptr inside a successful Result means absent. required_value turns it into an error,
  // optional_value passes it on.
  if (!arguments_.is_object()) return static_cast<const JsonValue*>(nullptr);
  return arguments_.find(key);
}

// A key written with null counts as present here and goes to the decoder, which decides about it;
// optional_value treats the same null as absent.
Result<const JsonValue*> CommandArguments::required_value(std::string_view key) const {
  QV_TRY(const JsonValue* value, find(key));
  if (value == nullptr) {
    return invalid_args(key, "command " + command_ + " missing required key " + std::string(key));
  }
  return value;
}

Result<const JsonValue*> CommandArguments::optional_value(std::string_view key) const {
  QV_TRY(const JsonValue* value, find(key));
  if (value != nullptr && value->is_null()) return static_cast<const JsonValue*>(nullptr);
  return value;
}

Result<std::string> CommandArguments::text(std::string_view key) const { return record(key, json::as_string); }

Result<std::optional<std::string>> CommandArguments::optional_text(std::string_view key) const {
  return optional_record(key, json::as_string);
}

Result<std::vector<std::string>> CommandArguments::text_list(std::string_view key) const {
  return record(key, json::as_string_list);
}

Result<std::optional<std::vector<std::string>>> CommandArguments::optional_text_list(std::string_view key) const {
  return optional_record(key, json::as_string_list);
}

// Absent and 0 stay distinct: a missing limit is none, while a limit of 0 is the value 0.
Result<std::optional<std::uint64_t>> CommandArguments::optional_count(std::string_view key) const {
  return optional_record(key, parse_count);
}

Result<std::uint64_t> CommandArguments::unsigned_integer(std::string_view key) const {
  return record(key, parse_count);
}

}  // namespace qv::app
