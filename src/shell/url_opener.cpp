// See url_opener.h.
#include "shell/url_opener.h"

#include <charconv>

namespace qv::shell {
namespace {

// Splits a web address into scheme, host, port and rest, and lets it through only when a rule
// names its scheme and host exactly. check_openable parses first, then compares the lower-cased
// parts with the rules, so the rules must be lower-case to match. What it returns is put together
// again from the parsed parts, not the text it was given.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return std::nullopt;
}

}  // namespace

Result<WebAddress> parse_web_address(std::string_view address) {
  for (char c : address) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and turn the upper
    // comparison around.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == '\\') return fail("address has a character that is not allowed");
  }
  const std::size_t colon = address.find("://");
  if (colon == std::string_view::npos || colon == 0) return fail("address has no scheme");
  WebAddress parsed;
  for (char c : address.substr(0, colon)) parsed.scheme.push_back(lower(c));
  if (parsed.scheme != "http" && parsed.scheme != "https") return fail("address is not a web address");
  const std::string_view after = address.substr(colon + 3);
  // The host part ends at the first of these three, so an '@' or ':' later in the path or query is
  // not taken for user information or a port.
  const std::size_t authority_end = after.find_first_of("/?#");
  const std::string_view authority = after.substr(0, authority_end);
  parsed.rest = authority_end == std::string_view::npos ? std::string() : std::string(after.substr(authority_end));
  if (authority.find('@') != std::string_view::npos) return fail("address has user information");
  std::string_view host = authority;
  // The last colon splits off the port. In "a:1:2" the host becomes "a:1", which the character
  // check below refuses, as it does bracketed IPv6 hosts.
  const std::size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos) {
    host = authority.substr(0, port_colon);
    const std::string_view port_text = authority.substr(port_colon + 1);
    int port = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first non-digit, so "80x" is caught by the end check; it accepts a
    // minus sign, which the range check catches, and reports overflow as an error.
    if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() || port < 1 ||
        port > 65535) {
      return fail("address has an invalid port");
    }
    parsed.port = port;
  }
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos) {
    return fail("address has an invalid host");
  }
  for (char c : host) {
    const char l = lower(c);
    if (!host_char(l)) return fail("address has an invalid host");
    parsed.host.push_back(l);
  }
  return parsed;
}

Result<std::string> check_openable(std::string_view address, std::span<const OpenerRule> rules) {
  auto parsed = parse_web_address(address);
  if (parsed.ok()) {
    const bool default_or_no_port = !parsed->port || parsed->port == default_port(parsed->scheme);
    for (const OpenerRule& rule : rules) {
      if (rule.scheme == parsed->scheme && rule.host == parsed->host && default_or_no_port) {
        return parsed->scheme + "://" + parsed->host + parsed->rest;
      }
    }
  }
  // An address that does not parse ends here too, so the parser's own reason is not passed on.
  return fail("address not allowed by the opener: " + std::string(address));
}

}  // namespace qv::shell
