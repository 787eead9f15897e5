// Which addresses count as the window's own page, in the product and in the
// development mode that loads the page's development server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/shell_config.h"

namespace qv::shell {
namespace {

TEST(ShellOrigin, TheWindowOwnsOnlyTheOriginOfItsMode) {
  const ShellConfig config = build_application_context();
  EXPECT_EQ(start_address(config, false), "quorvel://localhost/index.html");
  EXPECT_EQ(start_address(config, true), "http://127.0.0.1:3000/app");

  struct Case {
    const char* uri;
    bool own_in_product;
    bool own_in_development;
  };
  for (const Case& c : std::vector<Case>{
           {"quorvel://localhost", true, false},
           {"quorvel://localhost/app?x=1#y", true, false},
           {"quorvel://localhostile/app", false, false},
           {"http://127.0.0.1:3000", false, true},
           {"http://127.0.0.1:3000/app", false, true},
           {"http://127.0.0.1:3000?q", false, true},
           {"http://127.0.0.1:30000/app", false, false},
           {"http://127.0.0.1:3000.example.com/app", false, false},
           {"http://127.0.0.1:3000@example.com/app", false, false},
           {"http://localhost:3000/app", false, false},
           {"https://127.0.0.1:3000/app", false, false},
       }) {
    EXPECT_EQ(is_below_origin(c.uri, app_origin(config, false)), c.own_in_product) << c.uri;
    EXPECT_EQ(is_below_origin(c.uri, app_origin(config, true)), c.own_in_development) << c.uri;
  }
}

TEST(ShellOrigin, InjectedScriptsFollowTheOriginsHostWithoutItsPort) {
  EXPECT_EQ(user_script_pattern("quorvel://localhost"), "quorvel://localhost/*");
  EXPECT_EQ(user_script_pattern("http://127.0.0.1:3000"), "http://127.0.0.1/*");
}

TEST(ShellOrigin, TheProductsPolicyNeverNamesTheDevelopmentServer) {
  const ShellConfig config = build_application_context();
  EXPECT_EQ(config.content_security_policy.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(config.content_security_policy.find(":3000"), std::string::npos);
}

}  // namespace
}  // namespace qv::shell
