// The data folder from the XDG variables, and the executable's folder.
#include "platform/app_dirs.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

// An absolute XDG_DATA_HOME wins and needs no HOME; otherwise HOME plus .local/share is used, and
// HOME must then be absolute too. The variables are passed in as values, so the cases need not
// change the process's own environment.
TEST(UserDataDir, FollowsTheBaseDirectoryRules) {
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> xdg_data_home;
    std::string expected;  // "" = failure
  };
  const Case cases[] = {
      {"/home/ana", "/data/xdg", "/data/xdg/ai.zendrith.desktop"},
      {"/home/ana", "/data/xdg/", "/data/xdg/ai.zendrith.desktop"},
      {"/home/ana", std::nullopt, "/home/ana/.local/share/ai.zendrith.desktop"},
      {"/home/ana", "", "/home/ana/.local/share/ai.zendrith.desktop"},
      // A relative XDG_DATA_HOME is ignored, never joined to the working folder.
      {"/home/ana", "relative/share", "/home/ana/.local/share/ai.zendrith.desktop"},
      {std::nullopt, "/data/xdg", "/data/xdg/ai.zendrith.desktop"},
      {std::nullopt, std::nullopt, ""},
      {"", std::nullopt, ""},
      {"home/ana", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto dir = user_data_dir("ai.zendrith.desktop", DataDirEnvironment{c.home, c.xdg_data_home});
    // Tells an unset variable from an empty one in the failure text.
    const std::string where = c.home.value_or("<unset>") + " / " + c.xdg_data_home.value_or("<unset>");
    if (c.expected.empty()) {
      ASSERT_FALSE(dir.ok()) << where;
      EXPECT_EQ(dir.error(), "no home folder: HOME is not set to an absolute path");
    } else {
      ASSERT_TRUE(dir.ok()) << where << ": " << dir.error();
      EXPECT_EQ(dir->string(), c.expected) << where;
    }
  }
}

TEST(UserDataDir, TheIdentifierMustNameOneFolder) {
  // A usable home leaves the identifier as the one reason to fail.
  const DataDirEnvironment environment{"/home/ana", std::nullopt};
  // An empty name or "." would give the base folder itself, ".." its parent, and a slash more than
  // one level.
  for (const char* identifier : {"", ".", "..", "a/b", "../escape"}) {
    auto dir = user_data_dir(identifier, environment);
    ASSERT_FALSE(dir.ok()) << identifier;
    EXPECT_EQ(dir.error(), std::string("invalid application identifier: ") + identifier);
  }
}

TEST(ExecutableDir, IsTheFolderOfTheRunningProgram) {
  auto dir = executable_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_TRUE(dir->is_absolute());
  // The test binary lies in that folder under its own name.
  char name[4096] = {};
  // readlink adds no terminating zero and returns the number of bytes written, so the string is
  // built from that length.
  const ssize_t length = ::readlink("/proc/self/exe", name, sizeof(name) - 1);
  ASSERT_GT(length, 0);
  EXPECT_EQ(fs::path(std::string(name, static_cast<std::size_t>(length))).parent_path(), *dir);
}

}  // namespace
}  // namespace qv::platform
