/*
 * Checks how reported file changes are stored and which paths are picked for a rescan. Each test
 * makes a fresh catalogue, and the functions under test are given its database path, while the
 * test prepares and inspects rows through a connection of its own. The library row has to exist
 * before events or locations refer to it; one test leaves it out to see the foreign key refuse the
 * event. The rescan tests insert assets with chosen last-seen times, because the list is ordered
 * newest first.
 */
#include <gtest/gtest.h>

#include "catalogue/watch_events.h"
#include "catalogue_test_support.h"
#include "core/ids.h"

namespace qv::catalogue {
namespace {

using testing::dump_rows;
using testing::FreshCatalogue;
using testing::insert_asset;
using testing::insert_library;
using testing::insert_location;
using testing::set_partial_hash;

TEST(RecordWatchEvent, KeepsOneRowPerLibraryPathAndKind) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  insert_library(conn, {.id = "L", .root_path = "/L"});
  const auto path = fresh.sqlite_path();
  // Three reports that differ in path or kind, so they make three rows; the two on the same file
  // differ only in kind.
  ASSERT_TRUE(record_watch_event(path, "L", "/L/a.jpg", "modify", "pending").ok());
  ASSERT_TRUE(record_watch_event(path, "L", "/L/a.jpg", "remove", "pending").ok());
  ASSERT_TRUE(record_watch_event(path, "L", "/L", "periodic_rescan", "pending").ok());
  // A processed-looking row is reset by the next report of the same change.
  testing::exec_ok(conn,
      "UPDATE library_watch_events SET status = 'done', created_at = '2024-01-01 00:00:00', "
      "processed_at = '2024-01-01 00:00:01', error = 'x'");
  // Only two of the three changes are reported again. The "remove" row is left alone to show that
  // a repeat resets its own row and no other.
  ASSERT_TRUE(record_watch_event(path, "L", "/L/a.jpg", "modify", "pending").ok());
  ASSERT_TRUE(record_watch_event(path, "L", "/L", "periodic_rescan", "pending").ok());

  // The comparison with the old created_at gives 1 for a row stamped anew and 0 for the untouched
  // one. The expected ids are built from library, path and kind, so a repeated report arrives at
  // the same id.
  EXPECT_EQ(dump_rows(conn,
                      "SELECT id, library_id, path, event_kind, status, created_at <> '2024-01-01 00:00:00', "
                      "COALESCE(processed_at, '-'), COALESCE(error, '-') FROM library_watch_events ORDER BY path, event_kind"),
            (std::vector<std::string>{
                make_prefixed_id("watch", {"L", "/L", "periodic_rescan"}) + "|L|/L|periodic_rescan|pending|1|-|-",
                make_prefixed_id("watch", {"L", "/L/a.jpg", "modify"}) + "|L|/L/a.jpg|modify|pending|1|-|-",
                make_prefixed_id("watch", {"L", "/L/a.jpg", "remove"}) + "|L|/L/a.jpg|remove|done|0|2024-01-01 00:00:01|x",
            }));
}

TEST(RecordWatchEvent, AnUnknownLibraryFailsWithTheForeignKeyError) {
  FreshCatalogue fresh;
  auto recorded = record_watch_event(fresh.sqlite_path(), "library-nope", "/x", "modify", "pending");
  ASSERT_FALSE(recorded.ok());
  EXPECT_EQ(recorded.error(), "FOREIGN KEY constraint failed");
  auto conn = fresh.connect();
  // The refused event must leave no row behind.
  EXPECT_EQ(dump_rows(conn, "SELECT COUNT(*) FROM library_watch_events"), std::vector<std::string>{"0"});
}

TEST(ListRescanPaths, BoundsTheLimit) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  insert_library(conn, {.id = "L"});
  // Seventy assets, more than the largest list of 64, seen one second apart: number 0 at 00:00:00,
  // number 69 at 00:01:09, which makes a69 the newest.
  for (int i = 0; i < 70; ++i) {
    char when[32];
    std::snprintf(when, sizeof when, "2024-01-01 00:%02d:%02d", i / 60, i % 60);
    const std::string id = "a" + std::to_string(i);
    insert_asset(conn, {.id = id, .file_name = "f", .last_seen_at = when});
    insert_location(conn, id, "L", "/L/" + id);
  }
  struct Case {
    std::int64_t limit;
    std::size_t count;
  };
  // A negative limit gives the default of 32, 0 is raised to 1, and anything above 64 is cut to
  // 64.
  const Case cases[] = {{-1, 32}, {-1000, 32}, {0, 1}, {1, 1}, {5, 5}, {64, 64}, {65, 64}, {1000, 64}};
  for (const auto& c : cases) {
    auto listed = list_rescan_paths(fresh.sqlite_path(), "L", c.limit);
    ASSERT_TRUE(listed.ok()) << listed.error();
    // Must be fatal: front() on the next line needs a list that is not empty.
    ASSERT_EQ(listed->size(), c.count) << c.limit;
    EXPECT_EQ(listed->front().path, "/L/a69") << "newest first";
  }
}

TEST(ListRescanPaths, SamplesCurrentLocationsOfAssetsStillInTheCatalogue) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  insert_library(conn, {.id = "L"});
  insert_library(conn, {.id = "O"});
  // The removed and deleted assets have the latest times, so they would head the list if their
  // status were not checked. A missing asset still belongs in it.
  const struct {
    const char* id;
    const char* status;
    const char* last_seen;
    std::optional<std::string> hash;
  } assets[] = {
      {"two-places", "discovered", "2024-01-03 00:00:00", "h2"},
      {"no-hash", "missing", "2024-01-02 00:00:00", std::nullopt},
      {"removed", "removed", "2024-01-04 00:00:00", "hr"},
      {"deleted", "deleted", "2024-01-04 00:00:00", "hd"},
  };
  for (const auto& a : assets) {
    insert_asset(conn, {.id = a.id, .file_name = "f", .status = a.status, .last_seen_at = a.last_seen});
    set_partial_hash(conn, a.id, a.hash);
    insert_location(conn, a.id, "L", std::string("/L/") + a.id);
  }
  // A second current location in L gives the asset a second entry. The next two must not appear:
  // one is no longer current, the other is in another library.
  insert_location(conn, "two-places", "L", "/L/copy/two-places");
  insert_location(conn, "two-places", "L", "/L/old/two-places", false);
  insert_location(conn, "two-places", "O", "/O/two-places");

  auto listed = list_rescan_paths(fresh.sqlite_path(), "L", 32);
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::vector<RescanPath> sorted = *listed;
  // Within one asset the order of its locations is not fixed.
  std::sort(sorted.begin(), sorted.begin() + 2, [](const auto& a, const auto& b) { return a.path < b.path; });
  // The asset seen on the 3rd comes before the one seen on the 2nd. An asset without a partial
  // hash is listed with the hash absent, not left out.
  EXPECT_EQ(sorted, (std::vector<RescanPath>{{"/L/copy/two-places", "h2"},
                                             {"/L/two-places", "h2"},
                                             {"/L/no-hash", std::nullopt}}));
}

}  // namespace
}  // namespace qv::catalogue
