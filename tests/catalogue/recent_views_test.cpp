/*
 * Records asset views and lists them through functions that take the catalogue's path, while the
 * fixture's connection builds the assets, backdates views and inspects the history table. Two
 * rules are told apart throughout: the history table is cut to its fifty newest rows whether or
 * not their assets are visible, while the list shows visible assets, with one entry for each path.
 * A hidden asset therefore keeps its row and its time and can come back later.
 */
#include "catalogue/recent_views.h"

#include <gtest/gtest.h>

#include "catalogue/query.h"
#include "catalogue/transaction.h"
#include "catalogue_test_support.h"

namespace qv::catalogue {
namespace {

using qv::testing::dump_rows;
using qv::testing::exec_ok;
using qv::testing::FreshCatalogue;

// "2020-01-01 00:MM:SS" for n < 3600: distinct, ordered, long past.
std::string past_time(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "2020-01-01 00:%02d:%02d", n / 60, n % 60);
  return text;
}

class RecentViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = catalogue_.connect();
    qv::testing::insert_library(conn_, {.id = "lib"});
  }

  // An asset needs a location in a library to count as visible, so both rows are written. The
  // upper-case extension lets a test see that the tag derived from it is lower case.
  void add_asset(const std::string& id) {
    qv::testing::insert_asset(conn_, {.id = id, .file_name = id + ".JPG", .extension = "JPG"});
    qv::testing::insert_location(conn_, id, "lib", "/lib/" + id + ".JPG");
  }

  // An empty result can mean a failed call or an asset that is not visible; the failure is
  // recorded here, so callers can read an empty result as not visible.
  std::optional<RecentAssetView> record(const std::string& id, const std::string& source = "grid") {
    auto recorded = record_asset_view(catalogue_.sqlite_path(), id, source);
    EXPECT_TRUE(recorded.ok()) << id << ": " << recorded.error();
    return recorded.ok() ? *recorded : std::nullopt;
  }

  // Stored times have a resolution of one second, so a row is moved into the past when a later
  // view must compare as newer.
  void backdate(const std::string& id, const std::string& time) {
    auto done = execute(conn_, "UPDATE recent_asset_views SET viewed_at = ?2 WHERE asset_id = ?1", {id, time});
    ASSERT_TRUE(done.ok()) << done.error();
  }

  // Fifty visible assets v0..v49 with history rows viewed at `time_of(i)`,
  // written in one transaction.
  template <typename TimeOf>
  void add_viewed_assets(TimeOf time_of) {
    auto tx = Transaction::begin(conn_);
    ASSERT_TRUE(tx.ok()) << tx.error();
    for (int i = 0; i < 50; ++i) {
      const std::string id = "v" + std::to_string(i);
      add_asset(id);
      // What time_of returns is pasted into the statement as SQL, not bound as a value. It can be
      // a quoted literal or an expression such as datetime('now'), and literals have to bring
      // their own quotes.
      auto done = execute(conn_, "INSERT INTO recent_asset_views VALUES (?1, 'grid', " + time_of(i) + ")", {id});
      ASSERT_TRUE(done.ok()) << done.error();
    }
    ASSERT_TRUE(tx->commit().ok());
  }

  // Sorted as text, so v10 comes before v2; this is the same byte order that std::sort gives an
  // expected list.
  std::vector<std::string> kept_ids() {
    return dump_rows(conn_, "SELECT asset_id FROM recent_asset_views ORDER BY asset_id");
  }

  FreshCatalogue catalogue_;
  Connection conn_;
};

TEST_F(RecentViewsTest, RecordingReturnsTheEntryAndASecondViewReplacesSourceAndTime) {
  add_asset("chair");
  qv::testing::insert_thumbnail(conn_, "chair", "/thumbs/chair.jpg");
  const auto first = record("chair", "search");
  ASSERT_TRUE(first.has_value());
  // The name loses its extension, "chair.JPG" to "chair", and the extension turns up in lower case
  // among the tags. The path keeps its original case.
  EXPECT_EQ(first->asset, (AssetResult{"chair", "chair.JPG", "chair", {"discovered", "jpg"}, 0.0f,
                                       "/lib/chair.JPG", "siglip2_base", "/thumbs/chair.jpg"}));
  EXPECT_EQ(first->source, "search");
  const auto stored = dump_rows(conn_, "SELECT viewed_at FROM recent_asset_views");
  ASSERT_EQ(stored.size(), 1u);
  // The returned time is the stored one, not a second reading of the clock that could differ from
  // it.
  EXPECT_EQ(first->viewed_at, stored[0]);
  EXPECT_EQ(first->viewed_at.size(), 19u);  // "YYYY-MM-DD HH:MM:SS"

  backdate("chair", "2020-01-01 00:00:00");
  // The source is free text; the quotation marks and spaces have to come back unchanged.
  const auto second = record("chair", "Recent \"views\" panel");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->source, "Recent \"views\" panel");
  EXPECT_GT(second->viewed_at, "2020-01-01 00:00:00");
  // One row remains after two views, so the second replaced the first.
  EXPECT_EQ(dump_rows(conn_, "SELECT asset_id, source FROM recent_asset_views"),
            (std::vector<std::string>{"chair|Recent \"views\" panel"}));
}

TEST_F(RecentViewsTest, ViewsOfAssetsThatAreNotVisibleAreAbsentAndWriteNothing) {
  // The helper returns each asset it made together with whether that asset ought to be visible,
  // which is the expected result of recording a view of it.
  const auto cases = qv::testing::insert_visibility_cases(conn_);
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    const auto recorded = record(c.asset_id);
    EXPECT_EQ(recorded.has_value(), c.visible) << c.asset_id;
    if (c.visible) expected.push_back(c.asset_id);
  }
  EXPECT_FALSE(record("no-such-asset").has_value());
  std::sort(expected.begin(), expected.end());
  // The table holds the visible assets alone, so a rejected view left no row behind.
  EXPECT_EQ(kept_ids(), expected);
}

TEST_F(RecentViewsTest, KeepsTheFiftyNewestRowsCountingHiddenOnes) {
  // Views at seconds 0 to 49 of 2020-01-01, so v0 is the oldest.
  add_viewed_assets([](int i) { return "'" + past_time(i) + "'"; });
  // A row of an asset that is no longer visible still takes a place.
  add_asset("hidden");
  exec_ok(conn_, "INSERT INTO recent_asset_views VALUES ('hidden', 'grid', '2021-01-01 00:00:00')");
  exec_ok(conn_, "UPDATE assets SET status = 'missing' WHERE id = 'hidden'");
  add_asset("newest");
  // Recording makes 52 rows: fifty v rows, "hidden" and "newest". Cutting to fifty removes v0 and
  // v1; if hidden rows were not counted, v1 would stay.
  ASSERT_TRUE(record("newest").has_value());

  const auto kept = kept_ids();
  EXPECT_EQ(kept.size(), 50u);
  for (const char* gone : {"v0", "v1"}) {
    EXPECT_EQ(std::count(kept.begin(), kept.end(), gone), 0) << gone;
  }
  for (const char* stays : {"v2", "v49", "hidden", "newest"}) {
    EXPECT_EQ(std::count(kept.begin(), kept.end(), stays), 1) << stays;
  }
}

TEST_F(RecentViewsTest, AViewRecordedInTheSameSecondAsFiftyOthersIsKept) {
  // The index is ignored and SQLite fills in the current time, which puts the rows in the same
  // second as the next view or just before it.
  add_viewed_assets([](int) { return std::string("datetime('now')"); });
  add_asset("latest");
  EXPECT_TRUE(record("latest").has_value());
  const auto kept = kept_ids();
  EXPECT_EQ(kept.size(), 50u);
  // With equal times, ordering by time alone could drop the row just written, so the new view
  // needs preference in a tie.
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "latest"), 1);
}

TEST_F(RecentViewsTest, ListsNewestFirstOnePerPathSkippingHiddenRowsWithinBoundedLimits) {
  add_viewed_assets([](int i) { return "'" + past_time(i) + "'"; });
  qv::testing::insert_library(conn_, {.id = "lib2"});
  // The second current location gives v49 two paths and so two entries, although its history row
  // is one.
  qv::testing::insert_location(conn_, "v49", "lib2", "/lib2/v49.JPG");  // 51 entries in all

  struct Case {
    std::optional<std::int64_t> limit;
    std::size_t entries;
  };
  // No limit or a negative one gives 12, 0 is raised to 1 and 100 is cut to 50, one fewer than the
  // 51 entries there are.
  const Case cases[] = {{std::nullopt, 12}, {-1, 12}, {0, 1}, {20, 20}, {50, 50}, {100, 50}};
  for (const auto& c : cases) {
    auto listed = list_recent_asset_views(catalogue_.sqlite_path(), c.limit);
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(listed->size(), c.entries) << c.limit.value_or(-99);
  }

  auto top = list_recent_asset_views(catalogue_.sqlite_path(), 3);
  ASSERT_TRUE(top.ok()) << top.error();
  ASSERT_EQ(top->size(), 3u);
  EXPECT_EQ((*top)[0].asset.id, "v49");
  EXPECT_EQ((*top)[1].asset.id, "v49");
  // Both entries share one view time, so the test asks that their paths differ and leaves their
  // order open.
  EXPECT_NE((*top)[0].asset.path, (*top)[1].asset.path);
  EXPECT_EQ((*top)[2].asset.id, "v48");
  EXPECT_EQ((*top)[2].viewed_at, past_time(48));

  // Hidden while its only library is paused, back with its old time after.
  exec_ok(conn_, "UPDATE libraries SET status = 'paused' WHERE id = 'lib2'");
  // Takes away the location in the active library, which leaves v49 with its path in the paused
  // one.
  exec_ok(conn_, "UPDATE asset_locations SET is_current = 0 WHERE asset_id = 'v49' AND library_id = 'lib'");
  top = list_recent_asset_views(catalogue_.sqlite_path(), 1);
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->at(0).asset.id, "v48");
  // Listing leaves the history alone: v49 is missing from the list but its row is still stored.
  EXPECT_EQ(kept_ids().size(), 50u);
  exec_ok(conn_, "UPDATE libraries SET status = 'active' WHERE id = 'lib2'");
  top = list_recent_asset_views(catalogue_.sqlite_path(), 1);
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->at(0).asset.id, "v49");
  EXPECT_EQ(top->at(0).asset.path, "/lib2/v49.JPG");
  // The original time comes back with the asset, since hiding it did not touch the row.
  EXPECT_EQ(top->at(0).viewed_at, past_time(49));
}

TEST(RecentViewsFailures, AnUnopenableCatalogueIsReported) {
  qv::testing::TempDir dir;
  const auto path = dir.path() / "missing" / "c.sqlite3";
  // Both functions have to pass on SQLite's open error; an empty result would look like an asset
  // that is not visible or an empty history.
  auto recorded = record_asset_view(path, "a", "grid");
  ASSERT_FALSE(recorded.ok());
  EXPECT_EQ(recorded.error(), "unable to open database file");
  auto listed = list_recent_asset_views(path, std::nullopt);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "unable to open database file");
}

}  // namespace
}  // namespace qv::catalogue
