/*
 * Runs library moves against a real catalogue file and compares the rows read back as '|'-joined
 * text. relocate_library is given the database's path, while the fixture's own connection prepares
 * the rows and reads the outcome. The fixture holds one library to move, with locations inside and
 * outside its root, and a neighbour whose root looks much the same. Tests of refused or failed
 * moves dump the rows before and after and expect no difference. Deriving a library's name from a
 * root and looking up a stored root are tested on their own.
 */
#include <gtest/gtest.h>

#include "catalogue/library_relocation.h"
#include "catalogue_test_support.h"
#include "core/path_helpers.h"

namespace qv::catalogue {
namespace {

using testing::dump_rows;
using testing::FreshCatalogue;
using testing::insert_asset;
using testing::insert_library;
using testing::insert_location;
using testing::TempDir;

// Puts libraries, locations and assets into one list, each row tagged with its kind, so that a
// single comparison covers all three tables. The time columns are included, so a write that
// changes nothing but a time shows up too. ORDER BY 1 sorts by the built text, which keeps the
// result independent of the order SQLite reads the rows in.
std::vector<std::string> relocation_rows(Connection& conn) {
  return dump_rows(conn,
      "SELECT 'lib ' || id || '|' || name || '|' || root_path || '|' || status || '|' || updated_at FROM libraries "
      "UNION ALL SELECT 'loc ' || id || '|' || asset_id || '|' || library_id || '|' || path || '|' || is_current "
      "|| '|' || last_seen_at FROM asset_locations "
      "UNION ALL SELECT 'asset ' || id || '|' || status || '|' || last_seen_at FROM assets ORDER BY 1");
}

TEST(LibraryNameFromRoot, TakesTheLastComponentOrFolder) {
  struct Case {
    const char* root;
    const char* name;
  };
  // Trailing separators and a final '.' are passed over, but a final '..' is not resolved:
  // '/mnt/a/..' gives 'Folder', not 'mnt', while '/mnt/a/../b' ends in a real component and gives
  // 'b'. Roots without a last component, '/' and the empty string, fall back to 'Folder' as well.
  const Case cases[] = {
      {"/mnt/photos", "photos"},  {"/mnt/photos/", "photos"}, {"/mnt/photos//", "photos"},
      {"/mnt/photos/.", "photos"}, {"/mnt/a/../b", "b"},       {"/mnt/a/..", "Folder"},
      {"/", "Folder"},            {"", "Folder"},             {"/mnt/Ünï Fotos", "Ünï Fotos"},
      {"relative", "relative"},
  };
  for (const auto& c : cases) EXPECT_EQ(library_name_from_root(c.root), c.name) << c.root;
}

class RelocateLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = fresh_.connect();
    // Starts as missing so that the tests can see a move make it active. Its root and the next
    // library's differ by one trailing character, so a plain text prefix test would take files
    // under Old2 for files inside Old.
    insert_library(conn_, {.id = "library-x", .status = "missing", .root_path = "D:\\Shoots\\Old", .name = "Old"});
    insert_library(conn_, {.id = "library-y", .root_path = "D:\\Shoots\\Old2", .name = "Old2"});
    const struct {
      const char* asset;
      const char* library;
      const char* path;
      bool current;
    } rows[] = {
        // Inside the old root, written with other separators and letter case.
        {"deep", "library-x", "d:/shoots/old/Kitchen/Oak/Chair.JPG", true},
        {"top", "library-x", "D:\\SHOOTS\\OLD\\top.png", true},
        // Outside the old root (a sibling whose name only starts the same).
        {"outside", "library-x", "D:\\Shoots\\Old2\\x.jpg", true},
        // Not current: left alone.
        {"gone", "library-x", "D:\\Shoots\\Old\\gone.jpg", false},
        // Another library under a similar root: never touched.
        {"other", "library-y", "D:\\Shoots\\Old2\\y.jpg", true},
    };
    for (const auto& row : rows) {
      insert_asset(conn_, {.id = row.asset, .file_name = "f"});
      insert_location(conn_, row.asset, row.library, row.path, row.current);
    }
  }

  FreshCatalogue fresh_;
  TempDir folders_;
  // Declared last and so destroyed first: the connection goes before the catalogue it was opened
  // from.
  Connection conn_;
};

TEST_F(RelocateLibraryTest, CarriesCurrentLocationsInsideTheOldRootOverToTheNewRoot) {
  const auto new_root = folders_.path() / "Moved Shoots";
  std::filesystem::create_directories(new_root);
  const std::string root = path_string(new_root);

  auto moved = relocate_library(fresh_.sqlite_path(), "library-x", root);
  ASSERT_TRUE(moved.ok()) << moved.error();

  // The name follows the new folder, so 'Old' gives way to 'Moved Shoots', and the status goes
  // from missing to active.
  EXPECT_EQ(dump_rows(conn_, "SELECT id, name, root_path, status FROM libraries WHERE id = 'library-x'"),
            std::vector<std::string>{"library-x|Moved Shoots|" + root + "|active"});
  // The ids still hold the old paths, which shows that the rows are updated in place, not
  // replaced. For 'deep', the old root's components d:, shoots and old are dropped and
  // Kitchen/Oak/Chair.JPG is joined to the new root. The last column is 1 where last_seen_at has
  // left its starting value, expected just for the two carried rows.
  EXPECT_EQ(dump_rows(conn_,
                      "SELECT asset_id, id, path, is_current, last_seen_at <> '2024-01-01 00:00:00' "
                      "FROM asset_locations ORDER BY asset_id"),
            (std::vector<std::string>{
                "deep|location-d:/shoots/old/Kitchen/Oak/Chair.JPG|" + root + "/Kitchen/Oak/Chair.JPG|1|1",
                "gone|location-D:\\Shoots\\Old\\gone.jpg|D:\\Shoots\\Old\\gone.jpg|0|0",
                "other|location-D:\\Shoots\\Old2\\y.jpg|D:\\Shoots\\Old2\\y.jpg|1|0",
                "outside|location-D:\\Shoots\\Old2\\x.jpg|D:\\Shoots\\Old2\\x.jpg|1|0",
                "top|location-D:\\SHOOTS\\OLD\\top.png|" + root + "/top.png|1|1",
            }));
  // Assets are untouched.
  EXPECT_EQ(dump_rows(conn_, "SELECT DISTINCT status || last_seen_at FROM assets"),
            std::vector<std::string>{"discovered2024-01-01 00:00:00"});
}

TEST_F(RelocateLibraryTest, KeepsTheNewRootAsGivenAndAddsNoSecondSeparator) {
  struct Case {
    std::string suffix;     // appended to the made folder's path
    std::string name;
  };
  // The sub folder must exist for '/sub/..' and '/sub/../sub' to name real folders.
  std::filesystem::create_directories(folders_.path() / "Ärchiv Ünï" / "sub");
  const std::string base = path_string(folders_.path() / "Ärchiv Ünï");
  const Case cases[] = {
      {"/", "Ärchiv Ünï"},
      {"/sub/..", "Folder"},
      {"/sub/../sub", "sub"},
  };
  // The same library moves in each round, so a round's old root is the one stored by the round
  // before. In the third round that root is spelled base + '/sub/..', and the location base +
  // '/sub/../top.png' must still count as inside it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    const std::string root = base + c.suffix;
    ASSERT_TRUE(relocate_library(fresh_.sqlite_path(), "library-x", root).ok());
    EXPECT_EQ(dump_rows(conn_, "SELECT name, root_path FROM libraries WHERE id = 'library-x'"),
              std::vector<std::string>{c.name + "|" + root});
    // With the suffix '/', the expected path is base + '/top.png'; adding a separator regardless
    // would give base + '//top.png'.
    const std::string joined = root.back() == '/' ? root : root + "/";
    EXPECT_EQ(dump_rows(conn_, "SELECT path FROM asset_locations WHERE asset_id = 'top'"),
              std::vector<std::string>{joined + "top.png"});
  }
}

TEST_F(RelocateLibraryTest, RefusesUnknownLibrariesAndRootsThatAreNoFolder) {
  const auto file = folders_.path() / "a file.jpg";
  testing::write_file(file, "not a folder");
  const std::string missing = path_string(folders_.path() / "nowhere");
  std::filesystem::create_directories(folders_.path() / "real");
  const std::string real = path_string(folders_.path() / "real");
  struct Case {
    const char* library;
    std::string root;
    const char* error;
  };
  // A symlink can be made to a target that does not exist. Nothing named 'gone' is created in this
  // test, so the link stays dangling.
  std::filesystem::create_symlink(folders_.path() / "gone", folders_.path() / "dangling");
  std::filesystem::create_symlink(file, folders_.path() / "link to file");
  const Case cases[] = {
      {"library-nope", missing, "library not found"},  // the library is checked first
      {"library-nope", real, "library not found"},
      {"library-x", path_string(file), "new folder is not readable"},
      {"library-x", missing, "new folder is not readable"},
      {"library-x", "", "new folder is not readable"},
      // Links are followed: one whose target is gone names no folder.
      {"library-x", path_string(folders_.path() / "dangling"), "new folder is not readable"},
      {"library-x", path_string(folders_.path() / "link to file"), "new folder is not readable"},
  };
  // Taken once ahead of the loop, so the comparison after it covers all the refusals together.
  const auto before = relocation_rows(conn_);
  for (const auto& c : cases) {
    auto moved = relocate_library(fresh_.sqlite_path(), c.library, c.root);
    ASSERT_FALSE(moved.ok()) << c.library << " -> " << c.root;
    EXPECT_EQ(moved.error(), c.error) << c.library << " -> " << c.root;
  }
  EXPECT_EQ(relocation_rows(conn_), before);
}

TEST_F(RelocateLibraryTest, FollowsALinkToAFolderAndKeepsTheLinkAsTheRoot) {
  std::filesystem::create_directories(folders_.path() / "target");
  const auto link = folders_.path() / "Linked Shoots";
  std::filesystem::create_directory_symlink(folders_.path() / "target", link);
  ASSERT_TRUE(relocate_library(fresh_.sqlite_path(), "library-x", path_string(link)).ok());
  // Resolving the link before storing it would give the name 'target' and a root ending in
  // '/target'.
  EXPECT_EQ(dump_rows(conn_, "SELECT name, root_path, status FROM libraries WHERE id = 'library-x'"),
            std::vector<std::string>{"Linked Shoots|" + path_string(link) + "|active"});
  EXPECT_EQ(dump_rows(conn_, "SELECT path FROM asset_locations WHERE asset_id = 'top'"),
            std::vector<std::string>{path_string(link) + "/top.png"});
}

TEST_F(RelocateLibraryTest, TheFileSystemRootIsNamedFolderAndGetsNoSecondSeparator) {
  ASSERT_TRUE(relocate_library(fresh_.sqlite_path(), "library-x", "/").ok());
  EXPECT_EQ(dump_rows(conn_, "SELECT name, root_path FROM libraries WHERE id = 'library-x'"),
            std::vector<std::string>{"Folder|/"});
  // A second separator would show here as '//top.png'. Sorting by path puts the row of 'deep'
  // first.
  EXPECT_EQ(dump_rows(conn_, "SELECT path FROM asset_locations WHERE asset_id IN ('deep', 'top') ORDER BY 1"),
            (std::vector<std::string>{"/Kitchen/Oak/Chair.JPG", "/top.png"}));
}

// Containment ignores letter case beyond ASCII; the carried-over components
// keep the location's own spelling.
TEST(RelocateLibrary, MatchesNonAsciiRootsInAnyLetterCase) {
  FreshCatalogue fresh;
  TempDir folders;
  auto conn = fresh.connect();
  // The stored root differs from the locations in ASCII case (Mnt) and beyond it (Ü against ü),
  // and it ends in a separator. SQLite's built-in lower() folds ASCII letters only, so it would
  // not bring these spellings together.
  insert_library(conn, {.id = "library-u", .status = "missing", .root_path = "/Mnt/ÜBER Fotos/", .name = "ÜBER Fotos"});
  const struct {
    const char* asset;
    const char* path;
  } rows[] = {
      {"inside", "/mnt/über fotos/Küche/Stuhl.JPG"},
      {"prefix-only", "/mnt/über fotosarchiv/x.jpg"},  // the root's name only starts the same
  };
  for (const auto& row : rows) {
    insert_asset(conn, {.id = row.asset, .file_name = "f"});
    insert_location(conn, row.asset, "library-u", row.path);
  }
  std::filesystem::create_directories(folders.path() / "Neue Ördner");
  const std::string root = path_string(folders.path() / "Neue Ördner");
  ASSERT_TRUE(relocate_library(fresh.sqlite_path(), "library-u", root).ok());
  EXPECT_EQ(dump_rows(conn, "SELECT asset_id, path FROM asset_locations ORDER BY asset_id"),
            (std::vector<std::string>{"inside|" + root + "/Küche/Stuhl.JPG",
                                      "prefix-only|/mnt/über fotosarchiv/x.jpg"}));
  EXPECT_EQ(dump_rows(conn, "SELECT name, status FROM libraries"), std::vector<std::string>{"Neue Ördner|active"});
}

TEST_F(RelocateLibraryTest, AFailureInsideTheTransactionChangesNothing) {
  std::filesystem::create_directories(folders_.path() / "new");
  // The trigger is part of the database file, so it also fires for writes made through other
  // connections. RAISE(ABORT) undoes just the failing statement and leaves an open transaction
  // open, so earlier writes of the same move are undone only if the whole transaction is rolled
  // back.
  testing::exec_ok(conn_,
      "CREATE TRIGGER refuse_move BEFORE UPDATE OF path ON asset_locations WHEN OLD.asset_id = 'top' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  const auto before = relocation_rows(conn_);
  auto moved = relocate_library(fresh_.sqlite_path(), "library-x", path_string(folders_.path() / "new"));
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), "refused by test");
  EXPECT_EQ(relocation_rows(conn_), before);
}

TEST_F(RelocateLibraryTest, BringsBackARemovedLibraryUnderItsId) {
  // Replaces the 'missing' status from SetUp, so that the move starts from a removed library.
  testing::exec_ok(conn_, "UPDATE libraries SET status = 'removed' WHERE id = 'library-x'");
  std::filesystem::create_directories(folders_.path() / "back");
  ASSERT_TRUE(relocate_library(fresh_.sqlite_path(), "library-x", path_string(folders_.path() / "back")).ok());
  // Two rows with the same two ids show that the library was revived in its own row and not added
  // again.
  EXPECT_EQ(dump_rows(conn_, "SELECT id, status FROM libraries ORDER BY id"),
            (std::vector<std::string>{"library-x|active", "library-y|active"}));
}

TEST(QueryLibraryRoot, ReadsTheRootOrNothing) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  insert_library(conn, {.id = "library-x", .root_path = "/photos"});
  // The result has two layers: failure of the query, and an optional that is empty when no such
  // library exists. A failed query becomes nullopt here and so fails the comparison.
  EXPECT_EQ(query_library_root(conn, "library-x").value_or(std::nullopt), std::optional<std::string>("/photos"));
  auto none = query_library_root(conn, "library-nope");
  // An unknown id is a successful query with an empty answer, so success is checked before the
  // optional is looked into.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace qv::catalogue
