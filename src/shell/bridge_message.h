// The text forms that cross the bridge between the page and the shell:
// the command messages the page posts, the reply envelopes the shell sends
// back, and the script that pushes one event into the page. Pure; any thread.
//
// A command message is the JSON text {"cmd": <name>, "args": <value>} (the
// injected bridge script writes it). The reply is {"ok":true,"value":<json>}
// or {"ok":false,"error":<text>}; the bridge script resolves or rejects the
// page's Promise with the value or the plain error text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qv::shell {

// Messages above this size are refused before they are parsed.
inline constexpr std::size_t kMaxBridgeMessageBytes = 16u << 20;

struct BridgeMessage {
  std::string command;
  // Compact JSON of "args"; "{}" when absent or null.
  std::string args_json;
};

// Failures start with "invalid bridge message: " and say why: too large, not
// JSON (the reader's text), not an object, "cmd" missing or not a string.
Result<BridgeMessage> parse_bridge_message(std::string_view text);

// Requires: `value_json` is one valid JSON value.
std::string success_envelope(std::string_view value_json);
std::string failure_envelope(std::string_view message);

// The script that delivers one event:
//   window.__QUORVEL_BRIDGE__&&window.__QUORVEL_BRIDGE__.__emit("<channel>",<payload>)
// `payload_json` must be one valid JSON value (checked: the failure is
// "invalid event payload: " and the reader's text); it goes into the script
// as a literal, with U+2028 and U+2029 escaped so no engine can take them for
// line ends. The channel is quoted the same way.
Result<std::string> event_script(std::string_view channel, std::string_view payload_json);

}  // namespace qv::shell
