/*
 * Checks the helpers that compare and take apart paths, mostly as plain text, so that Windows and
 * POSIX spellings can be tested on either platform. Normalising brings separators, prefixes and
 * trailing slashes into one form. Containment and relative components accept the same mixed
 * spellings, ignore letter case and have to agree with each other, which one test checks over a
 * grid of roots and paths. The last two tests take std::filesystem::path, where the platform
 * decides what separates names.
 */
#include "core/path_helpers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace {

using Components = std::vector<std::string>;

TEST(PathHelpers, NormalisesWindowsAndPosixSpellingsOfAPath) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // In C++ source `"\\\\?\\"` is the four-character prefix \\?\. It is dropped, and when UNC
  // follows in any letter case, two slashes take the place of both. A bare drive gains its slash,
  // D: to D:/, and keeps it, while other paths lose a trailing one; a path of slashes alone stays
  // as it is.
  const Case cases[] = {
      {"  C:\\Photos\\  ", "C:/Photos"},
      {"\\\\?\\C:\\Photos", "C:/Photos"},
      {"\\\\?\\unc\\nas\\share\\x", "//nas/share/x"},
      {"\\\\?\\UNC\\nas\\share\\", "//nas/share"},
      {"\\\\?\\UnC\\nas", "//nas"},
      {"D:\\", "D:/"},
      {"D:", "D:/"},
      {"d:", "d:/"},
      {"1:", "1:"},                      // only a letter makes a drive
      {"C:\\\\Photos", "C://Photos"},    // doubled separator inside stays
      {"", ""},
      {"///", "///"},
      {"/", "/"},
      {"\\\\?\\", ""},                   // the prefix alone leaves nothing
      {"/home/me/Pictures/", "/home/me/Pictures"},
      {"/home/me/./a/../b", "/home/me/./a/../b"},  // no resolution of dot segments
      {"\xE3\x80\x80/srv/\xC3\x89t\xC3\xA9/\xC2\xA0", "/srv/\xC3\x89t\xC3\xA9"},  // Unicode white space trimmed, case kept
      {"\xE2\x80\x8B/x", "\xE2\x80\x8B/x"},  // zero-width space is not white space
  };
  for (const Case& c : cases) {
    // PrintToString puts the input in quotes, so that blanks at its ends can be seen in a failure.
    EXPECT_EQ(normalize_path(c.input), c.expected) << ::testing::PrintToString(c.input);
  }
}

TEST(PathHelpers, TellsWhetherAPathIsTheRootOrInsideIt) {
  struct Case {
    std::string path;
    std::string root;
    bool within;
  };
  // A common beginning is not enough: C:\Photos2 starts with C:\Photos but no separator follows,
  // so it lies outside. Letter case is ignored for POSIX paths too.
  const Case cases[] = {
      {"c:\\photos\\A.JPG", "C:/Photos/", true},
      {"C:\\Photos", "c:\\photos", true},
      {"C:\\Photos2", "C:\\Photos", false},
      {"C:\\Photos2\\a.jpg", "C:\\Photos", false},
      {"D:\\x.jpg", "D:\\", true},
      {"D:", "D:\\", true},
      {"C:\\x.jpg", "D:\\", false},
      {"/home/me/Photos/a.jpg", "/home/me/photos", true},
      {"/home/me/Photos", "/home/me/Photos/sub", false},
      {"/anything/at/all", "/", true},
      {"/x", "", true},                 // empty root: any absolute path
      {"x", "", false},
      {"", "", true},
      {"/srv/\xC3\x89T\xC3\x89/a.jpg", "/srv/\xC3\xA9t\xC3\xA9", true},  // full case mapping, not ASCII only
      {"/srv/\xC4\xB0/a", "/srv/i\xCC\x87", true},                        // İ lower-cases to i + dot above
      {"/srv/\xC4\xB0", "/srv/i", false},
      {"\\\\?\\UNC\\nas\\share\\x\\y.png", "//NAS/share/x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_is_within(c.path, c.root), c.within) << c.path << " in " << c.root;
  }
}

TEST(PathHelpers, GivesTheComponentsBelowTheRootInThePathsOwnCase) {
  struct Case {
    std::string path;
    std::string root;
    std::optional<Components> expected;
  };
  // An empty list and no list differ: the root itself has zero components below it, while a path
  // outside gives nullopt. In the first İ case the root takes 7 bytes of the path but 8 once
  // lower-cased; cutting by the longer length would start inside the é. Literals such as
  // "\xC3\xA9" "a" are split because a hex escape would otherwise take the a as a further digit.
  const Case cases[] = {
      {"C:\\Photos\\2024\\a.jpg", "c:/photos", Components{"2024", "a.jpg"}},
      {"D:\\Photos\\a.jpg", "D:\\", Components{"Photos", "a.jpg"}},
      {"C:\\Photos", "C:\\Photos\\", Components{}},
      {"C:\\Other\\a.jpg", "C:\\Photos", std::nullopt},
      {"C:\\Photos2\\a.jpg", "C:\\Photos", std::nullopt},
      {"C:\\PHOTOS\\Sub\\A.JPG", "c:\\photos", Components{"Sub", "A.JPG"}},
      {"C:\\Photos\\\\2024\\\\a.jpg", "C:\\Photos", Components{"2024", "a.jpg"}},  // empty pieces dropped
      {"/home/me/Photos/x/y.heic", "/home/me/photos/", Components{"x", "y.heic"}},
      {"/x/y", "", Components{"x", "y"}},
      {"/", "", std::nullopt},  // inside, but nothing remains below the root
      {"///", "", std::nullopt},
      // Lower-casing changes lengths here (İ is two bytes, i + U+0307 three):
      // the remainder must still start right after the root's name.
      {"/srv/\xC4\xB0/\xC3\xA9" "a", "/srv/i\xCC\x87", Components{"\xC3\xA9" "a"}},
      {"/srv/i\xCC\x87/ab", "/srv/\xC4\xB0", Components{"ab"}},
      {"/srv/\xE1\xBA\x9E" "x/Grand", "/srv/\xC3\x9F" "X", Components{"Grand"}},  // ẞ (3 bytes) vs ß (2)
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relative_components_within(c.path, c.root), c.expected) << c.path << " under " << c.root;
  }
}

TEST(PathHelpers, RelativeComponentsAgreeWithContainment) {
  const std::string roots[] = {"C:\\Photos", "c:/photos/", "D:", "/", "", "/srv/\xC4\xB0"};
  const std::string paths[] = {"C:\\Photos\\a.jpg", "C:\\Photos", "C:\\Photos2\\a", "D:\\x", "/x/y", "x",
                               "/srv/i\xCC\x87/k", "/srv/\xC4\xB0"};
  for (const auto& root : roots) {
    for (const auto& path : paths) {
      const auto components = relative_components_within(path, root);
      // The converse is not required: "/" lies inside the empty root and still gives no
      // components.
      if (components) {
        EXPECT_TRUE(path_is_within(path, root)) << path << " under " << root;
      }
      if (!path_is_within(path, root)) {
        EXPECT_FALSE(components.has_value()) << path << " under " << root;
      }
    }
  }
}

TEST(PathHelpers, FindsDotNamedComponents) {
  struct Case {
    std::string path;
    bool hidden;
  };
#ifdef _WIN32
  constexpr bool kBackslashSeparates = true;
#else
  constexpr bool kBackslashSeparates = false;  // "\\" is part of a name here
#endif
  // "." and ".." are not hidden names, but "..." is, and a dot inside a name does not count. The
  // first three rows depend on the platform: where a backslash does not separate, x\.y.jpg is a
  // single name that begins with x.
  const Case cases[] = {
      {"C:\\Photos\\.cache\\a.jpg", kBackslashSeparates},
      {"/photos/x\\.y.jpg", kBackslashSeparates},
      {"/photos/x\\y\\.jpg", kBackslashSeparates},
      {"C:\\Photos\\..\\a.jpg", false},
      {"C:\\my.photos\\a.jpg", false},
      {".git", true},
      {"/home/me/.config/x.png", true},
      {"/home/me/photos/.hidden.jpg", true},
      {"./a/b", false},
      {"../a/b", false},
      {"/a/.../b", true},
      {"/a/b/", false},
      {"", false},
      {"/a/.\xFF/b", false},  // not valid UTF-8: passed over
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_hidden_component(std::filesystem::path(c.path)), c.hidden) << ::testing::PrintToString(c.path);
  }
}

TEST(PathHelpers, TurnsPlatformPathsIntoTextLossily) {
  EXPECT_EQ(path_string(std::filesystem::path("/srv/\xC3\xA9t\xC3\xA9/a.jpg")), "/srv/\xC3\xA9t\xC3\xA9/a.jpg");
  // The byte 0xFF cannot occur in UTF-8 and is replaced by U+FFFD, the bytes EF BF BD, so the
  // original name cannot be recovered from the text. The literal is split because b is a hex
  // digit.
  EXPECT_EQ(path_string(std::filesystem::path("/srv/a\xFF" "b.jpg")), "/srv/a\xEF\xBF\xBD" "b.jpg");
}

}  // namespace
}  // namespace qv
