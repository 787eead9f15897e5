/*
 * Tests the check an address passes before it is opened. check_openable compares an address with
 * the opener rules and returns either its normalised form or an error that quotes the input.
 * parse_web_address splits an address into scheme, host, port and rest, without applying the host
 * rules.
 */
#include "shell/url_opener.h"

#include <gtest/gtest.h>

namespace qv::shell {
namespace {

TEST(UrlOpener, AllowsOnlyListedHostsOverHttps) {
  // The rules come from the application context, not from a list made for the test, so a change to
  // the product's rules can change the expected results below.
  const auto rules = build_application_context().opener_rules;
  struct Case {
    std::string_view address;
    bool allowed;
  };
  const Case cases[] = {
      {"https://zendrith.ai/", true},
      {"https://zendrith.ai", true},
      {"https://www.zendrith.ai/pricing?x=1#top", true},
      {"HTTPS://Releases.Zendrith.AI/desktop/quorvel.AppImage", true},
      {"https://zendrith.ai:443/docs", true},
      {"http://zendrith.ai/", false},                 // plain HTTP
      {"https://zendrith.ai:8443/", false},           // another port
      {"https://evil.example/", false},
      {"https://zendrith.ai.evil.example/", false},   // suffix trick
      {"https://evilzendrith.ai/", false},
      {"https://zendrith.ai@evil.example/", false},   // user information
      {"https://user:pw@zendrith.ai/", false},
      {"https://evil.example/?u=https://zendrith.ai", false},
      {"https://evil.example\\@zendrith.ai/", false},
      {"http://127.0.0.1:3000/app", false},           // loopback is not part of the product
      {"http://localhost:1420/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"zendrith.ai", false},
      {"https:///path", false},
      {"https://zendrith.ai./", false},
      {"https://zendrith..ai/", false},
      {"https://zendrith.ai:0/", false},
      {"https://zendrith.ai:99999/", false},
      {"https://zendrith.ai /", false},
      {"https://zendrith.ai/\n", false},
      {"https://zéndrith.ai/", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto result = check_openable(c.address, rules);
    EXPECT_EQ(result.ok(), c.allowed) << c.address;
    // The error is read only from a refused result; an address accepted by mistake has already
    // been reported by the line above.
    if (!c.allowed && !result.ok()) {
      EXPECT_EQ(result.error(), "address not allowed by the opener: " + std::string(c.address));
    }
  }
}

TEST(UrlOpener, HandsTheBrowserTheNormalisedAddress) {
  const auto rules = build_application_context().opener_rules;
  // Scheme and host become lower case and the default port 443 is dropped, while "/Docs?q=A#B"
  // keeps its capitals.
  EXPECT_EQ(*check_openable("HTTPS://WWW.Zendrith.Ai:443/Docs?q=A#B", rules), "https://www.zendrith.ai/Docs?q=A#B");
}

TEST(UrlOpener, ParsesTheParts) {
  auto parsed = parse_web_address("https://Example.COM:8080/a/b?c#d");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->scheme, "https");
  EXPECT_EQ(parsed->host, "example.com");
  // Port 8080 parses, although the table above refuses another port: the port rule belongs to
  // check_openable.
  EXPECT_EQ(parsed->port, 8080);
  // Path, query and fragment stay together in one string, starting at the slash.
  EXPECT_EQ(parsed->rest, "/a/b?c#d");
  EXPECT_FALSE(parse_web_address("ftp://example.com/").ok());
  EXPECT_FALSE(parse_web_address("https://:80/").ok());
}

}  // namespace
}  // namespace qv::shell
