// The opener: which web addresses the page may open in the system browser.
// Addresses are parsed, not matched as text, so "https://zendrith.ai@evil.example",
// "https://evil.example/?zendrith.ai" or "https://zendrith.ai.evil.example"
// are refused. Pure; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/shell_config.h"

namespace qv::shell {

struct WebAddress {
  std::string scheme;  // lower-cased
  std::string host;    // lower-cased
  std::optional<int> port;
  std::string rest;  // path, query and fragment as given ("" or starting with '/', '?' or '#')
};

// Splits an absolute http(s) address. Refuses user information, control
// characters, blanks, backslashes, non-ASCII text, an empty or malformed host
// and a port outside 1..65535.
Result<WebAddress> parse_web_address(std::string_view address);

// The address to hand to the browser when `address` matches one of `rules`
// (same scheme, same host, the scheme's default port); otherwise the failure
// "address not allowed by the opener: {address}".
Result<std::string> check_openable(std::string_view address, std::span<const OpenerRule> rules);

}  // namespace qv::shell
