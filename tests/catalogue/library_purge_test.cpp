/*
 * Exercises removal of one library and the purge of all inactive ones on a small catalogue built
 * anew for each test. Assets are seeded with the same set of search data but with different mixes
 * of current and former locations, so each one shows a different case of who still holds it. The
 * calls under test take the database path, while the tests seed and check through a connection of
 * their own, comparing rows dumped as text. Files are listed before the removal or purge, because
 * that step clears the locations the listing depends on and the same listing afterwards is empty.
 * Failure tests compare snapshots from before and after.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "catalogue/library_purge.h"
#include "catalogue/library_set.h"
#include "catalogue_test_support.h"

namespace qv::catalogue {
namespace {

using testing::dump_rows;
using testing::FreshCatalogue;
using testing::insert_asset;
using testing::insert_embedding;
using testing::insert_error_item;
using testing::insert_job;
using testing::insert_library;
using testing::insert_location;
using testing::insert_thumbnail;
using testing::insert_view_and_collection_entry;

// An asset with a thumbnail at /thumbs/<id>.jpg (or "" when failed), an
// embedding, an embedding job, a view and a collection entry, and current
// locations in `current_in` and a former location in `former_in`.
void insert_asset_with_data(Connection& conn, const std::string& id, std::vector<std::string> current_in,
                            std::vector<std::string> former_in = {}, bool thumbnail_failed = false) {
  // The status and last_seen_at are left to the helper's defaults; the expected rows rely on these
  // being 'discovered' and 2024-01-01 00:00:00.
  insert_asset(conn, {.id = id, .file_name = id + ".jpg", .extension = "jpg"});
  for (const auto& lib : current_in) insert_location(conn, id, lib, "/" + lib + "/" + id + ".jpg");
  for (const auto& lib : former_in) insert_location(conn, id, lib, "/" + lib + "/old/" + id + ".jpg", false);
  // A failed thumbnail still gets a row, with an empty path. It therefore counts as 1 in
  // asset_data and puts an empty string into the listed paths.
  insert_thumbnail(conn, id, thumbnail_failed ? "" : "/thumbs/" + id + ".jpg", thumbnail_failed ? "error" : "ready");
  insert_embedding(conn, {.asset_id = id});
  insert_job(conn, {.id = "embedding:" + id, .asset_id = id});
  insert_view_and_collection_entry(conn, id);
}

// asset|status|last_seen changed|thumbnails|embeddings|jobs|views|collection entries
std::vector<std::string> asset_data(Connection& conn) {
  // The timestamp is compared with the seeded value instead of being printed, so expected rows do
  // not depend on when the test runs. For example, "only|removed|1|0|0|0|0|0" is an asset marked
  // removed, with last_seen_at changed and no rows left in the five data tables.
  return dump_rows(conn,
      "SELECT a.id, a.status, a.last_seen_at <> '2024-01-01 00:00:00', "
      "(SELECT COUNT(*) FROM thumbnails WHERE asset_id = a.id), "
      "(SELECT COUNT(*) FROM embeddings WHERE asset_id = a.id), "
      "(SELECT COUNT(*) FROM index_jobs WHERE asset_id = a.id), "
      "(SELECT COUNT(*) FROM recent_asset_views WHERE asset_id = a.id), "
      "(SELECT COUNT(*) FROM collection_assets WHERE asset_id = a.id) "
      "FROM assets a ORDER BY a.id");
}

// Snapshot for tests that expect no change. It adds raw timestamps and statuses to the counts of
// asset_data, so a row that was merely touched shows up as well as one deleted. The kind in front
// of each line keeps equal ids of different tables apart, and ORDER BY 1 fixes the order of the
// union, so two snapshots can be compared directly.
std::vector<std::string> whole_catalogue(Connection& conn) {
  auto rows = asset_data(conn);
  for (auto& line : dump_rows(conn,
           "SELECT 'lib ' || id || status || updated_at FROM libraries UNION ALL "
           "SELECT 'loc ' || id || is_current || last_seen_at FROM asset_locations UNION ALL "
           "SELECT 'job ' || id || status FROM index_jobs UNION ALL "
           "SELECT 'err ' || id || status || updated_at FROM error_items UNION ALL "
           "SELECT 'asset ' || id || last_seen_at FROM assets ORDER BY 1")) {
    rows.push_back(line);
  }
  return rows;
}

// The first list holds asset ids and the second thumbnail paths. An empty path names no file, so
// it must not reach code that deletes files.
TEST(LibraryFiles, DeletablePathsLeaveOutTheEmptyPathOfAFailedThumbnail) {
  LibraryFiles files{{"a", "b"}, {"", "/thumbs/b.jpg"}};
  EXPECT_EQ(files.deletable_thumbnail_paths(), std::vector<std::string>{"/thumbs/b.jpg"});
}

// Seeds one asset for each way of sharing L: with no other library, with an active, a paused or a
// missing one, plus assets that L does not hold. Expected values in the tests follow from this
// table, so a new asset here changes several of them.
class RemoveLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = fresh_.connect();
    insert_library(conn_, {.id = "L", .status = "active"});
    insert_library(conn_, {.id = "A", .status = "active"});
    insert_library(conn_, {.id = "P", .status = "paused"});
    insert_library(conn_, {.id = "M", .status = "missing"});
    // The former location in A, an active library, must not count as a holder; otherwise this
    // asset would keep its data when L goes.
    insert_asset_with_data(conn_, "only", {"L"}, {"A"});
    insert_asset_with_data(conn_, "only-failed-thumb", {"L"}, {}, true);
    insert_asset_with_data(conn_, "with-active", {"L", "A"});
    insert_asset_with_data(conn_, "with-paused", {"L", "P"});
    insert_asset_with_data(conn_, "with-missing", {"L", "M"});
    insert_asset_with_data(conn_, "elsewhere", {"A"});
    insert_asset_with_data(conn_, "orphan", {}, {"A"});  // no current location anywhere
    // Both libraries get a scan job and an error item, so the tests can tell that removing L
    // leaves those of A alone.
    for (const char* lib : {"L", "A"}) {
      insert_job(conn_, {.id = std::string("scan-") + lib, .job_type = "scan_library", .profile_id = std::nullopt});
      insert_error_item(conn_, {.id = std::string("error-") + lib, .library_id = std::string(lib)});
    }
  }

  // Declared before conn_, so that the connection is destroyed first and the catalogue it came
  // from afterwards.
  FreshCatalogue fresh_;
  Connection conn_;
};

TEST_F(RemoveLibraryTest, ListsThenDropsTheSearchDataOfAssetsNoOtherHoldingLibraryHas) {
  auto listed = list_library_only_files(fresh_.sqlite_path(), "L");
  ASSERT_TRUE(listed.ok()) << listed.error();
  // An active or missing library with a current location keeps an asset off the list, but a paused
  // one does not, hence with-paused. The two lists do not match by position: the paths are in
  // their own order, with the empty path of the failed thumbnail first.
  EXPECT_EQ(*listed, (LibraryFiles{{"only", "only-failed-thumb", "with-paused"}, {"", "/thumbs/only.jpg", "/thumbs/with-paused.jpg"}}));

  auto removed = remove_library(fresh_.sqlite_path(), "L");
  ASSERT_TRUE(removed.ok()) << removed.error();

  // Status and search data follow different rules. An asset stays discovered while any library has
  // it as current, even a paused one, so with-paused keeps its status but loses its data. The
  // orphan is the reverse: it is marked removed, yet its data stays because L did not hold it.
  EXPECT_EQ(asset_data(conn_), (std::vector<std::string>{
                                   "elsewhere|discovered|0|1|1|1|1|1",
                                   "only|removed|1|0|0|0|0|0",
                                   "only-failed-thumb|removed|1|0|0|0|0|0",
                                   "orphan|removed|1|1|1|1|1|1",  // no current location: removed, data kept
                                   "with-active|discovered|0|1|1|1|1|1",
                                   "with-missing|discovered|0|1|1|1|1|1",
                                   "with-paused|discovered|0|0|0|0|0|0",  // still current in P
                               }));
  EXPECT_EQ(dump_rows(conn_, "SELECT id, status, updated_at <> '2024-01-01 00:00:00' FROM libraries ORDER BY id"),
            (std::vector<std::string>{"A|active|0", "L|removed|1", "M|missing|0", "P|paused|0"}));
  // DISTINCT must give the single row 0: the location rows are kept, with none still current.
  // Deleted rows would give an empty result and fail here.
  EXPECT_EQ(dump_rows(conn_, "SELECT DISTINCT is_current FROM asset_locations WHERE library_id = 'L'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(dump_rows(conn_, "SELECT id FROM index_jobs WHERE job_type = 'scan_library' ORDER BY id"),
            std::vector<std::string>{"scan-A"});
  // Error items are resolved and stay in the table, unlike scan jobs, which are deleted.
  EXPECT_EQ(dump_rows(conn_, "SELECT id, status FROM error_items ORDER BY id"),
            (std::vector<std::string>{"error-A|open", "error-L|resolved"}));

  // With no current location left in L, nothing is listed any more. A caller that needs the
  // thumbnail paths has to fetch them before the removal.
  auto after = list_library_only_files(fresh_.sqlite_path(), "L");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, LibraryFiles{});
}

// Removing libraries one after another: a library removed earlier no longer
// holds anything, so the assets it shared become the next library's own.
TEST_F(RemoveLibraryTest, ASecondRemovalDropsWhatTheFirstLeftToIt) {
  ASSERT_TRUE(remove_library(fresh_.sqlite_path(), "L").ok());
  auto listed = list_library_only_files(fresh_.sqlite_path(), "A");
  ASSERT_TRUE(listed.ok()) << listed.error();
  // with-active was shared with L and is now held by A alone. The assets only and orphan have just
  // former locations in A, so they are not listed.
  EXPECT_EQ(*listed, (LibraryFiles{{"elsewhere", "with-active"}, {"/thumbs/elsewhere.jpg", "/thumbs/with-active.jpg"}}));

  ASSERT_TRUE(remove_library(fresh_.sqlite_path(), "A").ok());
  // The orphan keeps its data through this removal too, since its location in A was never current.
  EXPECT_EQ(asset_data(conn_), (std::vector<std::string>{
                                   "elsewhere|removed|1|0|0|0|0|0",
                                   "only|removed|1|0|0|0|0|0",
                                   "only-failed-thumb|removed|1|0|0|0|0|0",
                                   "orphan|removed|1|1|1|1|1|1",
                                   "with-active|removed|1|0|0|0|0|0",
                                   "with-missing|discovered|0|1|1|1|1|1",  // the unplugged drive still holds it
                                   "with-paused|discovered|0|0|0|0|0|0",
                               }));
  EXPECT_EQ(dump_rows(conn_, "SELECT id, status FROM libraries ORDER BY id"),
            (std::vector<std::string>{"A|removed", "L|removed", "M|missing", "P|paused"}));
  EXPECT_EQ(dump_rows(conn_, "SELECT COUNT(*) FROM index_jobs WHERE job_type = 'scan_library'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(dump_rows(conn_, "SELECT id, status FROM error_items ORDER BY id"),
            (std::vector<std::string>{"error-A|resolved", "error-L|resolved"}));
}

// An id that matches no library is not an error. Marking assets without a current location as
// removed covers the whole catalogue, so the orphan is still caught, while all seven seeded
// thumbnails stay, its own included.
TEST_F(RemoveLibraryTest, AnUnknownIdOnlyRemovesAssetsWithoutACurrentLocation) {
  auto removed = remove_library(fresh_.sqlite_path(), "nope");
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(dump_rows(conn_, "SELECT id FROM assets WHERE status = 'removed'"), std::vector<std::string>{"orphan"});
  EXPECT_EQ(dump_rows(conn_, "SELECT COUNT(*) FROM libraries WHERE status = 'removed'"), std::vector<std::string>{"0"});
  EXPECT_EQ(dump_rows(conn_, "SELECT COUNT(*) FROM thumbnails"), std::vector<std::string>{"7"});
}

TEST_F(RemoveLibraryTest, AFailureRollsEverythingBack) {
  // RAISE(ABORT) undoes just the statement that fired the trigger and leaves earlier changes of
  // the transaction in place. The unchanged snapshot therefore shows that remove_library itself
  // rolls back.
  testing::exec_ok(conn_,
      "CREATE TRIGGER refuse BEFORE DELETE ON recent_asset_views BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  const auto before = whole_catalogue(conn_);
  auto removed = remove_library(fresh_.sqlite_path(), "L");
  ASSERT_FALSE(removed.ok());
  // The database's message reaches the caller unaltered.
  EXPECT_EQ(removed.error(), "refused by test");
  EXPECT_EQ(whole_catalogue(conn_), before);
}

// Covers each library status, with two paused libraries so that one purge has to handle more than
// one. R is already removed but still has an asset with its data, as a former location.
class PurgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = fresh_.connect();
    insert_library(conn_, {.id = "A", .status = "active"});
    insert_library(conn_, {.id = "P", .status = "paused"});
    insert_library(conn_, {.id = "Q", .status = "paused"});
    insert_library(conn_, {.id = "M", .status = "missing"});
    insert_library(conn_, {.id = "R", .status = "removed"});
    insert_asset_with_data(conn_, "p-only", {"P"});
    insert_asset_with_data(conn_, "q-only", {"Q"}, {}, true);
    insert_asset_with_data(conn_, "p-and-active", {"P", "A"});
    insert_asset_with_data(conn_, "p-and-missing", {"P", "M"});
    insert_asset_with_data(conn_, "m-only", {"M"});
    insert_asset_with_data(conn_, "r-leftover", {}, {"R"});
    insert_asset_with_data(conn_, "active-only", {"A"});
    for (const char* lib : {"A", "P", "M", "R"}) {
      insert_job(conn_, {.id = std::string("scan-") + lib, .job_type = "scan_library", .profile_id = std::nullopt});
      insert_error_item(conn_, {.id = std::string("error-") + lib, .library_id = std::string(lib)});
    }
    // An item of a dropped asset, filed without a library.
    insert_error_item(conn_, {.id = "error-asset", .asset_id = std::string("p-only"), .stage = "thumbnail"});
  }

  FreshCatalogue fresh_;
  Connection conn_;
};

TEST_F(PurgeTest, DropsPausedLibrariesAndKeepsEverythingAMissingLibraryHolds) {
  auto listed = list_inactive_library_files(fresh_.sqlite_path());
  ASSERT_TRUE(listed.ok()) << listed.error();
  // r-leftover is listed although R has it only as a former location. Removing a single library
  // differs here: it leaves the data of such an asset in place.
  EXPECT_EQ(*listed, (LibraryFiles{{"p-only", "q-only", "r-leftover"}, {"", "/thumbs/p-only.jpg", "/thumbs/r-leftover.jpg"}}));

  auto purged = purge_inactive_libraries(fresh_.sqlite_path());
  ASSERT_TRUE(purged.ok()) << purged.error();

  EXPECT_EQ(asset_data(conn_), (std::vector<std::string>{
                                   "active-only|discovered|0|1|1|1|1|1",
                                   "m-only|discovered|0|1|1|1|1|1",
                                   "p-and-active|discovered|0|1|1|1|1|1",
                                   "p-and-missing|discovered|0|1|1|1|1|1",
                                   "p-only|removed|1|0|0|0|0|0",
                                   "q-only|removed|1|0|0|0|0|0",
                                   "r-leftover|removed|1|0|0|0|0|0",
                               }));
  // R was removed before the purge, yet its updated_at changes as well.
  EXPECT_EQ(dump_rows(conn_, "SELECT id, status, updated_at <> '2024-01-01 00:00:00' FROM libraries ORDER BY id"),
            (std::vector<std::string>{"A|active|0", "M|missing|0", "P|removed|1", "Q|removed|1", "R|removed|1"}));
  // Location rows survive and only their flag is cleared. P had three current ones (p-only,
  // p-and-active, p-and-missing) and ends at 0; A keeps p-and-active and active-only, which makes
  // 2.
  EXPECT_EQ(dump_rows(conn_, "SELECT library_id, SUM(is_current) FROM asset_locations GROUP BY library_id ORDER BY 1"),
            (std::vector<std::string>{"A|2", "M|2", "P|0", "Q|0", "R|0"}));
  EXPECT_EQ(dump_rows(conn_, "SELECT id FROM index_jobs WHERE job_type = 'scan_library' ORDER BY id"),
            (std::vector<std::string>{"scan-A", "scan-M"}));
  // error-asset names no library and is resolved through its asset, p-only, which the purge
  // dropped.
  EXPECT_EQ(dump_rows(conn_, "SELECT id, status FROM error_items ORDER BY id"),
            (std::vector<std::string>{"error-A|open", "error-M|open", "error-P|resolved", "error-R|resolved",
                                      "error-asset|resolved"}));

  auto after = list_inactive_library_files(fresh_.sqlite_path());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, LibraryFiles{});
}

// Only current locations hold an asset: an old location in an active library
// does not keep an asset whose current location is in a paused library.
TEST_F(PurgeTest, AnOldLocationInAnActiveLibraryDoesNotKeepAnAsset) {
  insert_asset_with_data(conn_, "moved-to-p", {"P"}, {"A"});
  auto listed = list_inactive_library_files(fresh_.sqlite_path());
  ASSERT_TRUE(listed.ok()) << listed.error();
  // Searches for the one entry, because the list also holds the assets seeded by SetUp.
  EXPECT_NE(std::find(listed->asset_ids.begin(), listed->asset_ids.end(), "moved-to-p"), listed->asset_ids.end());
  EXPECT_NE(std::find(listed->thumbnail_paths.begin(), listed->thumbnail_paths.end(), "/thumbs/moved-to-p.jpg"),
            listed->thumbnail_paths.end());

  ASSERT_TRUE(purge_inactive_libraries(fresh_.sqlite_path()).ok());
  EXPECT_EQ(dump_rows(conn_, "SELECT a.id, a.status, "
                             "(SELECT COUNT(*) FROM thumbnails WHERE asset_id = a.id), "
                             "(SELECT COUNT(*) FROM embeddings WHERE asset_id = a.id) "
                             "FROM assets a WHERE a.id = 'moved-to-p'"),
            (std::vector<std::string>{"moved-to-p|removed|0|0"}));
}

TEST_F(PurgeTest, AMissingLibraryFoundAgainStillHasItsData) {
  ASSERT_TRUE(purge_inactive_libraries(fresh_.sqlite_path()).ok());
  // value_or(false) makes a failed call fail the assertion just like an answer of false.
  ASSERT_TRUE(mark_library_found(fresh_.sqlite_path(), "M").value_or(false));
  // The inner joins drop an asset that lacks a thumbnail or an embedding, or whose library is not
  // active. Both names appearing shows that M is active again and its data outlived the purge.
  EXPECT_EQ(dump_rows(conn_,
                      "SELECT a.id FROM assets a JOIN asset_locations l ON l.asset_id = a.id AND l.is_current = 1 "
                      "JOIN libraries lib ON lib.id = l.library_id AND lib.status = 'active' "
                      "JOIN thumbnails t ON t.asset_id = a.id JOIN embeddings e ON e.asset_id = a.id "
                      "WHERE l.library_id = 'M' ORDER BY a.id"),
            (std::vector<std::string>{"m-only", "p-and-missing"}));
}

TEST_F(PurgeTest, DoesNothingWithoutAPausedLibrary) {
  // R stays removed and r-leftover still has its data, so a removed library on its own gives the
  // purge nothing to do. The snapshot comes after this update, which is thus not counted as a
  // change.
  testing::exec_ok(conn_, "UPDATE libraries SET status = 'active' WHERE id IN ('P', 'Q')");
  const auto before = whole_catalogue(conn_);
  auto listed = list_inactive_library_files(fresh_.sqlite_path());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, LibraryFiles{});
  ASSERT_TRUE(purge_inactive_libraries(fresh_.sqlite_path()).ok());
  EXPECT_EQ(whole_catalogue(conn_), before);
}

TEST_F(PurgeTest, AFailureRollsEverythingBack) {
  // Fires when the purge resolves an error item, a different table from the one blocked in the
  // removal test, and again everything changed before it must be undone.
  testing::exec_ok(conn_,
      "CREATE TRIGGER refuse BEFORE UPDATE OF status ON error_items BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  const auto before = whole_catalogue(conn_);
  auto purged = purge_inactive_libraries(fresh_.sqlite_path());
  ASSERT_FALSE(purged.ok());
  EXPECT_EQ(purged.error(), "refused by test");
  EXPECT_EQ(whole_catalogue(conn_), before);
}

TEST(ChooseFoldersThenPurge, LibrariesLeftOutEndRemovedWithoutTheirSearchData) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  insert_library(conn, {.id = "keep", .status = "active"});
  insert_library(conn, {.id = "drop", .status = "active"});
  insert_library(conn, {.id = "unplugged", .status = "missing"});
  insert_asset_with_data(conn, "kept", {"keep"});
  insert_asset_with_data(conn, "dropped", {"drop"});
  insert_asset_with_data(conn, "unplugged-file", {"unplugged"});

  // The choice reuses the id of an existing library, and the final list of three libraries
  // confirms that no new one was added for it.
  SourceFolder chosen;
  chosen.id = "keep";
  chosen.name = "keep";
  chosen.path = "/keep";
  // Saving the choice is what makes the other two libraries inactive. Without this step the
  // missing one would be kept, as M is in the purge tests.
  ASSERT_TRUE(save_library_selection(fresh.sqlite_path(), {chosen}).ok());
  auto listed = list_inactive_library_files(fresh.sqlite_path());
  ASSERT_TRUE(listed.ok());
  // Leaving a missing library out of the choice is the user's decision: it is
  // purged like any other library not chosen.
  EXPECT_EQ(listed->asset_ids, (std::vector<std::string>{"dropped", "unplugged-file"}));
  ASSERT_TRUE(purge_inactive_libraries(fresh.sqlite_path()).ok());
  EXPECT_EQ(asset_data(conn), (std::vector<std::string>{
                                  "dropped|removed|1|0|0|0|0|0",
                                  "kept|discovered|0|1|1|1|1|1",
                                  "unplugged-file|removed|1|0|0|0|0|0",
                              }));
  EXPECT_EQ(dump_rows(conn, "SELECT id, status FROM libraries ORDER BY id"),
            (std::vector<std::string>{"drop|removed", "keep|active", "unplugged|removed"}));
}

}  // namespace
}  // namespace qv::catalogue
