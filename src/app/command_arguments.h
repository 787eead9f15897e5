// The arguments of one command message, decoded key by key with the texts the
// page sees. Every command body takes its arguments through this, in the
// order its row of the command table lists them; the first failure is the
// answer and the body does not run.
//
// Rules:
//   1. The arguments are a JSON value, normally an object. A value that is
//      not an object holds no key. Its members are held as a map: ascending
//      byte order of the key, and of a key written twice the last value counts
//      (as the page's own JSON reader does) - nested objects alike, so the
//      record decoders visit keys in that order.
//   2. A message whose body came as raw bytes instead of JSON holds no value
//      for any key.
//   3. Keys that a command does not ask for are never looked at.
//
// Failure texts (the whole answer):
//   "invalid args `{key}` for command `{command}`: {inner}" where inner is
//   | "command {command} missing required key {key}"   | required key absent |
//   | "command {command} expected a value for key {key} but the IPC call used a bytes payload" | rule 2 |
//   | the decoder's text (core/json_decode.h, app/argument_records.h) | wrong value |
//
//   | kind                   | absent | null  | decoder                          |
//   |------------------------|--------|-------|----------------------------------|
//   | text                   | error  | error | "a string"                       |
//   | optional text          | none   | none  | "a string"                       |
//   | list of texts          | error  | error | "a sequence" / "a string"        |
//   | optional list of texts | none   | none  | "a sequence" / "a string"        |
//   | optional count         | none   | none  | u64 (parse_count)                |
//   | unsigned integer       | error  | error | u64 (parse_count)                |
//   | record                 | error  | error | argument_records.h               |
//   | optional record        | none   | none  | argument_records.h               |
//
// Thread rule: immutable after construction; any thread may read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json_value.h"
#include "core/result.h"

namespace qv::app {

class CommandArguments {
 public:
  // Arguments delivered as JSON (rule 1).
  CommandArguments(std::string command, JsonValue arguments);
  // Arguments delivered as raw bytes (rule 2).
  static CommandArguments bytes_payload(std::string command);

  const std::string& command() const { return command_; }

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<std::vector<std::string>> text_list(std::string_view key) const;
  Result<std::optional<std::vector<std::string>>> optional_text_list(std::string_view key) const;
  Result<std::optional<std::uint64_t>> optional_count(std::string_view key) const;
  Result<std::uint64_t> unsigned_integer(std::string_view key) const;

  // `parse` is a record decoder of argument_records.h (const JsonValue& ->
  // Result<R>); lists of records pass parse_model_route_updates.
  template <typename Parse>
  auto record(std::string_view key, Parse parse) const -> std::invoke_result_t<Parse, const JsonValue&> {
    QV_TRY(const JsonValue* value, required_value(key));
    auto decoded = parse(*value);
    if (!decoded.ok()) return invalid_args(key, decoded.error());
    return decoded;
  }

  template <typename Parse>
  auto optional_record(std::string_view key, Parse parse) const
      -> Result<std::optional<typename std::invoke_result_t<Parse, const JsonValue&>::value_type>> {
    using Record = typename std::invoke_result_t<Parse, const JsonValue&>::value_type;
    QV_TRY(const JsonValue* value, optional_value(key));
    if (value == nullptr) return std::optional<Record>();
    auto decoded = parse(*value);
    if (!decoded.ok()) return invalid_args(key, decoded.error());
    return std::optional<Record>(std::move(decoded).value());
  }

  // "invalid args `{key}` for command `{command}`: {inner}".
  Error invalid_args(std::string_view key, std::string_view inner) const;

 private:
  CommandArguments(std::string command, JsonValue arguments, bool bytes_payload);

  // The key's value; a failure when absent (missing key) or on a bytes payload.
  Result<const JsonValue*> required_value(std::string_view key) const;
  // The key's value; nullptr when absent or null; a failure on a bytes payload.
  Result<const JsonValue*> optional_value(std::string_view key) const;
  // The key's value or nullptr; a failure only on a bytes payload.
  Result<const JsonValue*> find(std::string_view key) const;

  std::string command_;
  JsonValue arguments_;
  bool bytes_payload_ = false;
};

// The arguments value held as rule 1 describes: members of every object in
// ascending key order, the last of repeated keys kept. Exposed for tests.
JsonValue hold_as_map(JsonValue value);

}  // namespace qv::app
