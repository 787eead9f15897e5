/*
 * Records and lists recent searches through functions that take the catalogue's path, and checks
 * the rows through the fixture's own connection to the same file. Since the two sides use
 * different connections, seeded rows have to be committed before a function under test can see
 * them. Rows are often backdated with plain SQL, because the stored times have a resolution of one
 * second and two calls in a row could otherwise carry the same time. The tests cover how a row's
 * id is formed, which rows survive the limit of fifty and how list limits are bounded.
 */
#include "catalogue/recent_searches.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>

#include "catalogue/query.h"
#include "catalogue/transaction.h"
#include "catalogue_test_support.h"
#include "core/ids.h"

namespace qv::catalogue {
namespace {

using qv::testing::dump_rows;
using qv::testing::exec_ok;
using qv::testing::FreshCatalogue;

// Works out the id a search must get, from the key "type:query:path" with absent parts left empty.
// The 64-bit hash is printed as 16 hex digits with leading zeros, so each id has the same length.
std::string expected_id(const std::string& key) {
  // Sixteen hex digits and the terminating null.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016" PRIx64, fnv1a_64(key));
  return std::string("recent-search-") + hex;
}

class RecentSearchesTest : public ::testing::Test {
 protected:
  void SetUp() override { conn_ = catalogue_.connect(); }

  // A failed call is recorded as a test failure and gives a default RecentSearch, so the caller's
  // checks can go on.
  RecentSearch record(const RecentSearchInput& input) {
    auto recorded = record_recent_search(catalogue_.sqlite_path(), input);
    EXPECT_TRUE(recorded.ok()) << recorded.error();
    return recorded.ok() ? *recorded : RecentSearch{};
  }

  // Rows id-<i> with query q<i>, result count i, last used at second i of
  // 2020-01-01, in one transaction.
  void insert_searches(int count) {
    auto tx = Transaction::begin(conn_);
    ASSERT_TRUE(tx.ok()) << tx.error();
    for (int i = 0; i < count; ++i) {
      char time[32];
      // Minutes and seconds are padded to two digits so that text order is time order; i = 119
      // gives 00:01:59.
      std::snprintf(time, sizeof time, "2020-01-01 00:%02d:%02d", i / 60, i % 60);
      auto done = execute(conn_,
                          "INSERT INTO recent_searches (id, query_text, search_type, result_count, created_at,"
                          " last_used_at) VALUES (?1, ?2, 'text', ?3, ?4, ?4)",
                          {"id-" + std::to_string(i), "q" + std::to_string(i), i, time});
      ASSERT_TRUE(done.ok()) << done.error();
    }
    // The functions under test read through another connection and see these rows only after the
    // commit.
    ASSERT_TRUE(tx->commit().ok());
  }

  FreshCatalogue catalogue_;
  Connection conn_;
};

TEST_F(RecentSearchesTest, TheSameTrimmedSearchRefreshesOneRow) {
  // The padding is a space and a tab in front, and an em space (U+2003) and a space behind, so
  // trimming has to know more than ASCII blanks.
  const RecentSearch first = record({" \t oak chair\xE2\x80\x83 ", "text", std::nullopt, 7});
  EXPECT_EQ(first.id, expected_id("text:oak chair:"));
  EXPECT_EQ(first.query_text, std::optional<std::string>("oak chair"));
  EXPECT_EQ(first.reference_image_path, std::nullopt);
  EXPECT_EQ(first.result_count, 7u);
  // Moves the row into the past so that the refreshed last_used_at is certain to be later, even if
  // both calls fall in the same second.
  exec_ok(conn_, "UPDATE recent_searches SET created_at = '2020-01-01 00:00:00', last_used_at = '2020-01-01 00:00:00'");

  // An empty reference path counts as absent, so this gives the key "text:oak chair:" again and
  // hits the same row.
  const RecentSearch second = record({"oak chair", "text", "", 3});
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.result_count, 3u);
  EXPECT_GT(second.last_used_at, "2020-01-01 00:00:00");
  // The count is replaced while created_at keeps its backdated value, so the row was updated and
  // not deleted and inserted again.
  EXPECT_EQ(dump_rows(conn_, "SELECT query_text, reference_image_path, result_count, created_at FROM recent_searches"),
            (std::vector<std::string>{"oak chair|NULL|3|2020-01-01 00:00:00"}));
}

TEST_F(RecentSearchesTest, IdsFollowTypeQueryAndPathWithBlankTextsAbsent) {
  struct Case {
    RecentSearchInput input;
    std::string key;
    std::optional<std::string> query;
    std::optional<std::string> path;
  };
  // Each case gives the input, the key its id is hashed from and the texts stored. A query of
  // three spaces leaves its place in the key empty, as in "image::/refs/room.png"; a path of one
  // no-break space does the same in "text::".
  const Case cases[] = {
      {{"   ", "image", " /refs/room.png ", 1}, "image::/refs/room.png", std::nullopt, "/refs/room.png"},
      {{"walnut", "text", std::nullopt, 2}, "text:walnut:", "walnut", std::nullopt},
      {{"walnut", "image", std::nullopt, 2}, "image:walnut:", "walnut", std::nullopt},
      {{std::nullopt, "text", "\xC2\xA0", 0}, "text::", std::nullopt, std::nullopt},
      {{"x", " Text ", std::nullopt, 0}, " Text :x:", "x", std::nullopt},  // the type is used as given
  };
  for (const auto& c : cases) {
    const RecentSearch stored = record(c.input);
    EXPECT_EQ(stored.id, expected_id(c.key)) << c.key;
    EXPECT_EQ(stored.query_text, c.query) << c.key;
    EXPECT_EQ(stored.reference_image_path, c.path) << c.key;
    EXPECT_EQ(stored.search_type, c.input.search_type) << c.key;
  }
  auto rows = count_rows(conn_, "SELECT count(*) FROM recent_searches");
  ASSERT_TRUE(rows.ok());
  // Five different keys make five rows; "walnut" counts twice because its type differs.
  EXPECT_EQ(*rows, 5u);
}

TEST_F(RecentSearchesTest, CountsAreClampedOnWriteAndNegativeStoredCountsReadAsZero) {
  // SQLite integers are signed 64-bit, so the largest unsigned count is stored as 2^63 - 1.
  const RecentSearch huge = record({"all", "text", std::nullopt, UINT64_MAX});
  EXPECT_EQ(huge.result_count, 9223372036854775807u);
  // Written with plain SQL to get a negative count past the clamping that record_recent_search
  // does.
  exec_ok(conn_, "UPDATE recent_searches SET result_count = -5");
  auto listed = list_recent_searches(catalogue_.sqlite_path(), std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().result_count, 0u);
}

TEST_F(RecentSearchesTest, KeepsTheFiftyMostRecentlyUsed) {
  insert_searches(50);
  // The fifty-first row. The limit of fifty drops q0, last used at second 0, and q1 is then the
  // oldest one left.
  record({"q-new", "text", std::nullopt, 1});
  const auto kept = dump_rows(conn_, "SELECT query_text FROM recent_searches");
  EXPECT_EQ(kept.size(), 50u);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "q0"), 0);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "q49"), 1);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "q1"), 1);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "q-new"), 1);

  // All fifty used in the same second as the next one: that one still stays.
  exec_ok(conn_, "UPDATE recent_searches SET last_used_at = datetime('now')");
  // Should the clock move on before this call, the new row is simply the newest, so the outcome is
  // the same either way.
  const RecentSearch tied = record({"q-tied", "text", std::nullopt, 1});
  EXPECT_EQ(tied.query_text, std::optional<std::string>("q-tied"));
  auto rows = count_rows(conn_, "SELECT count(*) FROM recent_searches");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, 50u);
}

TEST_F(RecentSearchesTest, ListsMostRecentFirstWithinBoundedLimits) {
  // More rows than the largest limit allows, so that the upper bound shows.
  insert_searches(120);
  struct Case {
    std::optional<std::int64_t> limit;
    std::size_t rows;
  };
  // No limit or a negative one gives the default of 20, 0 is raised to 1 and 500 is cut to 100.
  const Case cases[] = {{std::nullopt, 20}, {-3, 20}, {0, 1}, {35, 35}, {100, 100}, {500, 100}};
  for (const auto& c : cases) {
    auto listed = list_recent_searches(catalogue_.sqlite_path(), c.limit);
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(listed->size(), c.rows) << c.limit.value_or(-99);
  }
  auto top = list_recent_searches(catalogue_.sqlite_path(), 2);
  ASSERT_TRUE(top.ok());
  // Row 119 was last used 119 seconds after midnight, which is 00:01:59.
  EXPECT_EQ((*top)[0], (RecentSearch{"id-119", "q119", "text", std::nullopt, 119, "2020-01-01 00:01:59"}));
  EXPECT_EQ((*top)[1].id, "id-118");
}

TEST(RecentSearchesFailures, AnUnreadableRowFailsTheListAndOpenFailuresAreReported) {
  FreshCatalogue catalogue;
  auto conn = catalogue.connect();
  // SQLite stores text that is not a number as text even in an integer column, so 'many' gets in
  // and fails when it is read. The error fails the whole list; the row is not skipped.
  exec_ok(conn, "INSERT INTO recent_searches VALUES ('x', 'q', 'text', NULL, 'many', '2020', '2020')");
  auto listed = list_recent_searches(catalogue.sqlite_path(), std::nullopt);
  ASSERT_FALSE(listed.ok());
  EXPECT_NE(listed.error().find("invalid column type"), std::string::npos) << listed.error();

  qv::testing::TempDir dir;
  // The directory "none" does not exist, so the database file cannot be created.
  auto recorded = record_recent_search(dir.path() / "none" / "c.sqlite3", {"q", "text", std::nullopt, 0});
  ASSERT_FALSE(recorded.ok());
  EXPECT_EQ(recorded.error(), "unable to open database file");
}

}  // namespace
}  // namespace qv::catalogue
