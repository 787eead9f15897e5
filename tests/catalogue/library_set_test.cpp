/*
 * Checks how the set of libraries and their statuses change: saving the user's choice of folders,
 * marking a library missing or found, and asking whether inactive or paused ones exist. Each
 * scenario gets its own fresh catalogue, with rows inserted at a fixed old time wherever a test
 * must tell whether a write touched them. The changing calls are given the database's path, and
 * the test's own connection then reads the rows back.
 */
#include <gtest/gtest.h>

#include "catalogue/library_set.h"
#include "catalogue_test_support.h"

namespace qv::catalogue {
namespace {

using testing::dump_rows;
using testing::FreshCatalogue;
using testing::insert_library;

// The SQL in this file repeats this time as a literal, so both must be changed together, or the
// 'changed?' columns read 1 for untouched rows.
const char* const kOld = "2024-01-01 00:00:00";

SourceFolder folder(std::string id, std::string name, std::string path) {
  SourceFolder f;
  f.id = std::move(id);
  f.name = std::move(name);
  f.path = std::move(path);
  f.selected = true;
  return f;
}

// id|name|root|status|created_at changed?|updated_at changed?
std::vector<std::string> libraries(Connection& conn) {
  // Times written during a test can't be known in advance, so each is reduced to 0 (still the
  // starting time) or 1 (written since).
  return dump_rows(conn,
      "SELECT id, name, root_path, status, created_at <> '2024-01-01 00:00:00', "
      "updated_at <> '2024-01-01 00:00:00' FROM libraries ORDER BY id");
}

TEST(SaveLibrarySelection, ActivatesTheChosenFoldersAndPausesEveryOtherLibrary) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  insert_library(conn, {.id = "library-a", .status = "active", .root_path = "/old/a", .name = "a", .time = kOld});
  insert_library(conn, {.id = "library-b", .status = "removed", .root_path = "/b", .name = "b", .time = kOld});
  insert_library(conn, {.id = "library-c", .status = "missing", .root_path = "/c", .name = "c", .time = kOld});

  // A removed library chosen again comes back with its new name and root but
  // keeps its created_at; a new one is created; the same id twice keeps the
  // later entry.
  auto saved = save_library_selection(fresh.sqlite_path(),
                                      {folder("library-b", "B again", "/mnt/B"), folder("library-new", "new", "/new"),
                                       folder("library-new", "Neu", "/Neu")});
  ASSERT_TRUE(saved.ok()) << saved.error();
  // For library-b, '0|1' means that created_at survived while updated_at moved. The missing
  // library-c is paused like the active library-a, and both keep their name and root.
  EXPECT_EQ(libraries(conn), (std::vector<std::string>{
                                 "library-a|a|/old/a|paused|0|1",
                                 "library-b|B again|/mnt/B|active|0|1",
                                 "library-c|c|/c|paused|0|1",
                                 "library-new|Neu|/Neu|active|1|1",
                             }));

  // An empty choice leaves every library paused and none active.
  ASSERT_TRUE(save_library_selection(fresh.sqlite_path(), {}).ok());
  // DISTINCT yields a single row only if all the libraries share one status.
  EXPECT_EQ(dump_rows(conn, "SELECT DISTINCT status FROM libraries"), std::vector<std::string>{"paused"});
}

TEST(SaveLibrarySelection, AFailureLeavesTheLibrarySetAsItWas) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  insert_library(conn, {.id = "library-a", .status = "active", .time = kOld});
  // The refused folder comes second in the choice below, so library-ok may already be inserted and
  // library-a paused when the trigger fires. Equal dumps before and after show that such writes
  // are undone too.
  testing::exec_ok(conn,
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON libraries WHEN NEW.id = 'library-bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  const auto before = libraries(conn);

  auto saved = save_library_selection(fresh.sqlite_path(),
                                      {folder("library-ok", "ok", "/ok"), folder("library-bad", "bad", "/bad")});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "refused by test");
  EXPECT_EQ(libraries(conn), before);
}

TEST(LibraryStatusMoves, MissingAndFoundChangeOnlyTheStatusesTheyMayLeave) {
  struct Case {
    const char* status;
    bool missing_changes;  // mark_library_missing from this status
    const char* after_missing;
    bool found_changes;  // mark_library_found from this status
    const char* after_found;
  };
  // Only active and paused libraries can go missing, and only a missing one can be found, which
  // makes it active. A removed library stays removed under both calls.
  const Case cases[] = {
      {"active", true, "missing", false, "active"},
      {"paused", true, "missing", false, "paused"},
      {"missing", false, "missing", true, "active"},
      {"removed", false, "removed", false, "removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FreshCatalogue fresh;
    auto conn = fresh.connect();
    insert_library(conn, {.id = "library-x", .status = c.status, .time = kOld});
    // Has the same starting status as library-x, so an update that ignored the id would change
    // this row as well.
    insert_library(conn, {.id = "library-other", .status = c.status, .time = kOld});

    auto missing = mark_library_missing(fresh.sqlite_path(), "library-x");
    ASSERT_TRUE(missing.ok()) << missing.error();
    EXPECT_EQ(*missing, c.missing_changes);
    // A call that changes nothing must also leave updated_at alone: missing to missing expects
    // 'missing|0', active to missing 'missing|1'.
    EXPECT_EQ(dump_rows(conn, "SELECT status, updated_at <> '2024-01-01 00:00:00' FROM libraries WHERE id = 'library-x'"),
              std::vector<std::string>{std::string(c.after_missing) + "|" + (c.missing_changes ? "1" : "0")});

    // Puts the starting status back, as the first call may have changed it. Without this, the
    // 'active' case would reach mark_library_found as missing and report true where false is
    // expected.
    testing::exec_ok(conn, std::string("UPDATE libraries SET status = '") + c.status + "' WHERE id = 'library-x'");
    auto found = mark_library_found(fresh.sqlite_path(), "library-x");
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(*found, c.found_changes);
    // The time is left out here, since the earlier mark_library_missing may already have moved it.
    EXPECT_EQ(dump_rows(conn, "SELECT status FROM libraries WHERE id = 'library-x'"),
              std::vector<std::string>{c.after_found});
    // The other library never moves.
    EXPECT_EQ(dump_rows(conn, "SELECT status, updated_at FROM libraries WHERE id = 'library-other'"),
              std::vector<std::string>{std::string(c.status) + "|" + kOld});
  }
}

TEST(LibraryStatusMoves, AnUnknownIdChangesNothingAndReportsFalse) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  insert_library(conn, {.id = "library-x", .status = "missing", .time = kOld});
  // value_or(true) turns a failed call into true, so an error fails this check too: an unknown id
  // must be a success that reports no change.
  EXPECT_FALSE(mark_library_missing(fresh.sqlite_path(), "library-nope").value_or(true));
  EXPECT_FALSE(mark_library_found(fresh.sqlite_path(), "library-nope").value_or(true));
  EXPECT_EQ(libraries(conn), std::vector<std::string>{"library-x|lib|/lib|missing|0|0"});
}

TEST(HasInactiveLibraries, CountsPausedAndMissingButNotActiveOrRemoved) {
  struct Case {
    std::vector<const char*> statuses;
    bool inactive;
    bool paused;
  };
  // A missing library counts as inactive but not as paused, so the last case expects the two
  // queries to differ. An empty catalogue gives false for both.
  const Case cases[] = {
      {{}, false, false},
      {{"active", "removed"}, false, false},
      {{"active", "paused"}, true, true},
      {{"removed", "missing"}, true, false},
  };
  for (const auto& c : cases) {
    FreshCatalogue fresh;
    auto conn = fresh.connect();
    int n = 0;
    for (const char* status : c.statuses) insert_library(conn, {.id = "library-" + std::to_string(n++), .status = status});
    SCOPED_TRACE(n);
    // Falling back to the opposite of the expected answer makes a failed query fail the check,
    // whichever answer the case expects.
    EXPECT_EQ(has_inactive_libraries(conn).value_or(!c.inactive), c.inactive);
    EXPECT_EQ(has_paused_libraries(conn).value_or(!c.paused), c.paused);
  }
}

}  // namespace
}  // namespace qv::catalogue
