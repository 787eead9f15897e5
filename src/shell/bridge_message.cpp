// See bridge_message.h.
#include "shell/bridge_message.h"

#include "core/json_reader.h"
#include "core/json_value.h"
#include "core/json_writer.h"

namespace qv::shell {
namespace {

// U+2028 and U+2029 are E2 80 A8 / E2 80 A9 in UTF-8. Valid JSON can hold
// them only inside strings, where the escapes mean the same characters.
std::string escape_line_separators(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    // The bound on i + 2 keeps the lookahead inside the text. The casts are needed because a
    // signed char holding 0xE2 is negative and would never match.
    if (i + 2 < json.size() && static_cast<unsigned char>(json[i]) == 0xE2 &&
        static_cast<unsigned char>(json[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(json[i + 2]) == 0xA8 || static_cast<unsigned char>(json[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(json[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Together with the loop's own step this skips all three bytes of the separator.
      i += 2;
    } else {
      out.push_back(json[i]);
    }
  }
  return out;
}

}  // namespace

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  if (text.size() > kMaxBridgeMessageBytes) return fail("invalid bridge message: larger than 16 MiB");
  JsonReadOptions options;
  options.positions = JsonPositions::kOmit;
  auto parsed = parse_json(text, options);
  if (!parsed.ok()) return fail("invalid bridge message: " + parsed.error());
  if (!parsed->is_object()) return fail("invalid bridge message: not an object");
  const JsonValue* command = parsed->find("cmd");
  if (command == nullptr || !command->is_string()) return fail("invalid bridge message: no command name");
  BridgeMessage message{command->string_value(), "{}"};
  const JsonValue* args = parsed->find("args");
  // Any JSON type is accepted here, so [1] passes through as an array; only "cmd" has its type
  // checked.
  if (args != nullptr && !args->is_null()) message.args_json = to_json_text(*args);
  return message;
}

std::string success_envelope(std::string_view value_json) {
  // The value is pasted in unparsed: 3 gives {"ok":true,"value":3}.
  std::string out = "{\"ok\":true,\"value\":";
  out += value_json;
  out += '}';
  return out;
}

std::string failure_envelope(std::string_view message) {
  std::string out = "{\"ok\":false,\"error\":";
  // The message is plain text, so it is quoted and escaped here, unlike the value above.
  append_json_string(out, message);
  out += '}';
  return out;
}

Result<std::string> event_script(std::string_view channel, std::string_view payload_json) {
  JsonReadOptions options;
  options.positions = JsonPositions::kOmit;
  // The parsed result is used only as a check. The payload's own text becomes part of the script
  // source, where anything but a JSON value could run as code.
  auto parsed = parse_json(payload_json, options);
  if (!parsed.ok()) return fail("invalid event payload: " + parsed.error());
  std::string quoted_channel;
  append_json_string(quoted_channel, channel);
  // The && guard makes the script do nothing on a page that has no bridge object.
  return "window.__QUORVEL_BRIDGE__&&window.__QUORVEL_BRIDGE__.__emit(" + escape_line_separators(quoted_channel) +
         "," + escape_line_separators(payload_json) + ")";
}

}  // namespace qv::shell
