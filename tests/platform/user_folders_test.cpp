// The user's folders from user-dirs.dirs, with the English names as fallback.
#include "platform/user_folders.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;
using qv::testing::TempDir;
using qv::testing::write_file;

TEST(UserDirsEntry, ReadsQuotedHomeRelativeAndAbsoluteValues) {
  const std::optional<std::string> home = "/home/ana";
  struct Case {
    const char* text;
    std::optional<fs::path> expected;
  };
  // Blanks around the key and value and a carriage return at the end are skipped, and \" inside
  // the quotes becomes a plain quote. $HOME counts only as a whole path component, so $HOMEWORK is
  // refused. The last valid entry wins: "/second" replaces "/first", but a broken later line
  // leaves "/good" in place.
  const Case cases[] = {
      {"XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", fs::path("/home/ana/Bilder")},
      {"  XDG_PICTURES_DIR = \"/srv/pics\"  \r\n", fs::path("/srv/pics")},
      {"XDG_PICTURES_DIR=\"$HOME\"", fs::path("/home/ana")},
      {"XDG_PICTURES_DIR=\"$HOME/My \\\"Pics\\\"\"", fs::path("/home/ana/My \"Pics\"")},
      {"# XDG_PICTURES_DIR=\"/commented\"\n", std::nullopt},
      {"XDG_PICTURES_DIR=$HOME/unquoted\n", std::nullopt},
      {"XDG_PICTURES_DIR=\"relative/path\"\n", std::nullopt},
      {"XDG_PICTURES_DIR=\"$HOMEWORK/x\"\n", std::nullopt},
      {"XDG_PICTURES_DIRS=\"/other/key\"\n", std::nullopt},
      {"XDG_PICTURES_DIR=\"/first\"\nXDG_PICTURES_DIR=\"/second\"\n", fs::path("/second")},
      {"XDG_PICTURES_DIR=\"/good\"\nXDG_PICTURES_DIR=broken\n", fs::path("/good")},
  };
  for (const auto& c : cases) EXPECT_EQ(user_dirs_entry(c.text, "XDG_PICTURES_DIR", home), c.expected) << c.text;
  // With no home there is nothing to put in place of $HOME, so the entry gives no folder.
  EXPECT_EQ(user_dirs_entry("XDG_PICTURES_DIR=\"$HOME/Bilder\"", "XDG_PICTURES_DIR", std::nullopt), std::nullopt);
}

TEST(UserFolders, ConfiguredFoldersWinAndTheOthersTakeTheirEnglishNames) {
  TempDir dir;
  const std::string home = (dir / "home").string();
  write_file(dir / "config" / "user-dirs.dirs",
             "# written by xdg-user-dirs-update\n"
             "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
             "XDG_DOWNLOAD_DIR=\"$HOME/\"\n"  // turned off: points at the home
             "XDG_PICTURES_DIR=\"/media/photos/\"\n");
  const auto folders = user_folders({home, (dir / "config").string()});
  // The order is documents, desktop, downloads, pictures. Documents has no entry and takes its
  // English name. Downloads points at the home itself and is left out, not replaced by
  // "Downloads". The pictures path loses its trailing slash.
  EXPECT_EQ(folders, (std::vector<fs::path>{fs::path(home) / "Documents", fs::path(home) / "Schreibtisch",
                                            fs::path("/media/photos")}));
}

TEST(UserFolders, TheConfigurationDefaultsToDotConfigBelowTheHome) {
  TempDir dir;
  const fs::path home = dir / "home";
  write_file(home / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  // With no configuration directory given, the file is found in .config below the home. It sets
  // only the documents folder, so the other three fall back one by one.
  EXPECT_EQ(user_folders({home.string(), std::nullopt}),
            (std::vector<fs::path>{home / "Dokumente", home / "Desktop", home / "Downloads", home / "Pictures"}));
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base-directory rules ask.
  EXPECT_EQ(user_folders({home.string(), std::string("relative")}).front(), home / "Dokumente");
}

TEST(UserFolders, WithoutHomeOnlyAbsoluteConfiguredFoldersRemain) {
  TempDir dir;
  write_file(dir / "config" / "user-dirs.dirs",
             "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\nXDG_PICTURES_DIR=\"/media/photos\"\n");
  // The documents entry needs a home and is dropped. The English names are no help either, since
  // they too lie below the home.
  EXPECT_EQ(user_folders({std::nullopt, (dir / "config").string()}), std::vector<fs::path>{"/media/photos"});
  EXPECT_TRUE(user_folders({std::nullopt, std::nullopt}).empty());
  EXPECT_TRUE(user_folders({std::string(""), std::nullopt}).empty());
}

TEST(UserFolders, AMissingConfigurationGivesTheEnglishNames) {
  TempDir dir;
  const fs::path home = dir / "home";
  // A configuration directory that does not exist is not an error. Nor do the folders have to
  // exist: none is created here, yet all four are returned.
  EXPECT_EQ(user_folders({home.string(), (dir / "absent").string()}),
            (std::vector<fs::path>{home / "Documents", home / "Desktop", home / "Downloads", home / "Pictures"}));
}

}  // namespace
}  // namespace qv::platform
