// What a page of the keyword search costs, counted in SQLite's steps: a
// substring most names or paths hold and a keyword that matches every asset
// cost about the same on their first page and on any page read after the
// one before it, however many assets they match.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/asset_listing.h"
#include "catalogue/keyword_search.h"
#include "catalogue/listing_positions.h"
#include "catalogue/query.h"
#include "catalogue/recent_searches.h"
#include "catalogue/recent_views.h"
#include "catalogue/scan_indexes.h"
#include "catalogue/search_rows.h"
#include "catalogue_test_support.h"
#include "query_plan_check.h"
#include "statement_steps.h"

namespace qv::catalogue {
namespace {

using qv::testing::FreshCatalogue;
using qv::testing::StepCounter;

std::vector<std::string> ids_and_paths(const std::vector<AssetResult>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.id + " " + row.path);
  return out;
}

// Assets written as a scan writes them (keyword rows through the scan's
// writer, so the keyword-index map is in step), at a few times so that most
// rows tie on last_seen_at; names of one to four words make four score
// groups of the keyword "room", and every path holds "room". One asset in seven
// has a second current path: its rows may straddle two pages.
class RoomCatalogue {
 public:
  RoomCatalogue() {
    conn_ = catalogue_.connect();
    qv::testing::insert_library(conn_, {.id = "lib-a"});
    qv::testing::insert_library(conn_, {.id = "lib-b"});
    EXPECT_TRUE(prepare_scan_indexes(conn_).ok());
  }

  void add(int count) {
    auto writer = SearchRowWriter::prepare(conn_);
    ASSERT_TRUE(writer.ok()) << writer.error();
    qv::testing::exec_ok(conn_, "BEGIN");
    for (int i = added_; i < added_ + count; ++i) {
      const std::string id = "asset-" + std::to_string(i * 7919 % 100003);
      std::string name = "photo";
      for (int word = 0; word < i % 4; ++word) name += " x";
      name += ".jpg";
      const std::string path = "/lib/Living Room/" + id + "/" + name;
      qv::testing::insert_asset(conn_, {.id = id, .file_name = name, .extension = "jpg",
                                        .status = i % 11 == 5 ? "missing" : "discovered",
                                        .last_seen_at = "2024-01-0" + std::to_string(1 + i % 5) + " 10:00:00"});
      qv::testing::insert_location(conn_, id, "lib-a", path);
      if (i % 7 == 3) qv::testing::insert_location(conn_, id, "lib-b", "/b/Showroom/" + id + "/" + name);
      ASSERT_TRUE(writer->refresh(id, name, path, "jpg").ok());
    }
    qv::testing::exec_ok(conn_, "COMMIT");
    added_ += count;
  }

  FreshCatalogue catalogue_;
  Connection conn_;
  int added_ = 0;
};

class DeepPageStepsTest : public ::testing::Test, public RoomCatalogue {};

// The steps of the page at `offset` read right after the page before it
// (through `positions`, as the application pages), which must equal the
// page counted from the start.
// `between` runs after the page before it is read.
std::uint64_t continued_page_steps(Connection& reader, ListingPositions& positions, StepCounter& steps,
                                   const std::string& query, std::int64_t limit, std::int64_t offset,
                                   const std::function<void()>& between = {}) {
  auto before = search_assets_by_keyword(reader, positions, query, limit, offset - limit);
  EXPECT_TRUE(before.ok()) << before.error();
  if (between) between();
  const std::uint64_t resumed = positions.resumed_pages();
  steps.take();
  auto page = search_assets_by_keyword(reader, positions, query, limit, offset);
  const std::uint64_t taken = steps.take();
  EXPECT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(positions.resumed_pages(), resumed + 1) << query << " at " << offset;
  auto counted = search_assets_by_keyword(reader, query, limit, offset);
  EXPECT_TRUE(counted.ok()) << counted.error();
  if (page.ok() && counted.ok()) {
    EXPECT_EQ(ids_and_paths(*page), ids_and_paths(*counted)) << query << " at " << offset;
    EXPECT_EQ(static_cast<std::int64_t>(page->size()), limit) << query << " at " << offset;
  }
  return taken;
}

// "oom" starts no indexed word, so the fallback's substring match answers;
// every path holds it. Its first page and a page read after the one before
// cost about the same with 700 matching assets as with 2,100: the listing
// walks in listing order and stops once the page is full, instead of
// joining and sorting every asset the trigram tables name.
TEST_F(DeepPageStepsTest, ACommonSubstringsPagesDoNotGrowWithItsMatches) {
  StepCounter steps;
  Connection reader = catalogue_.connect();
  ListingPositions positions;
  std::uint64_t first[2] = {};
  std::uint64_t next[2] = {};
  for (int round = 0; round < 2; ++round) {
    add(round == 0 ? 700 : 1400);
    steps.take();
    auto page = search_assets_by_keyword(reader, "oom", 10, 0);
    first[round] = steps.take();
    ASSERT_TRUE(page.ok()) << page.error();
    ASSERT_EQ(page->size(), 10u);
    EXPECT_EQ(page->front().match_score, 0.0f);  // the fallback's rows
    next[round] = continued_page_steps(reader, positions, steps, "oom", 10, 20);
  }
  EXPECT_LT(first[1], first[0] * 3 / 2) << first[0] << " then " << first[1];
  EXPECT_LT(next[1], next[0] * 3 / 2) << next[0] << " then " << next[1];
}

// "room" matches every index row. A page read after the one before costs
// about what the page after the first costs, at any depth: the groups before
// the last page's end are dropped unread and its own group is read from
// there, instead of joining every row before the offset again.
TEST_F(DeepPageStepsTest, KeywordPagesReadAfterTheLastPageCostTheSameAtAnyDepth) {
  add(1500);
  StepCounter steps;
  Connection reader = catalogue_.connect();
  ListingPositions positions;
  const std::uint64_t shallow = continued_page_steps(reader, positions, steps, "room", 10, 10);
  const std::uint64_t deep = continued_page_steps(reader, positions, steps, "room", 10, 1200);
  EXPECT_LT(deep, shallow * 3 / 2) << shallow << " then " << deep;
}

// The page after a commit that leaves the results as they were (the search
// remembered, the view of an asset opened from them) is read after the last
// page's end as if nothing had been committed: deep keyword and fallback
// pages cost what a shallow page costs.
TEST_F(DeepPageStepsTest, KeywordPagesAfterACommitNoListingReadsCostAsAShallowPage) {
  add(1500);
  StepCounter steps;
  Connection reader = catalogue_.connect();
  ListingPositions positions;
  int commits = 0;
  // As the application records them: each on a connection of its own,
  // which refreshes the statistics of what it used as it closes.
  auto remember = [&] {
    const std::string n = std::to_string(++commits);
    auto searched = record_recent_search(catalogue_.sqlite_path(), {.query_text = "room " + n, .search_type = "text"});
    EXPECT_TRUE(searched.ok()) << searched.error();
    auto viewed = record_asset_view(catalogue_.sqlite_path(), "asset-0", "search");
    EXPECT_TRUE(viewed.ok()) << viewed.error();
  };
  for (const std::string query : {"room", "oom"}) {
    SCOPED_TRACE(query);
    const std::uint64_t shallow = continued_page_steps(reader, positions, steps, query, 10, 10);
    const std::uint64_t deep = continued_page_steps(reader, positions, steps, query, 10, 1200, remember);
    EXPECT_LE(deep, 3 * shallow) << shallow << " then " << deep;
  }
}

// A page jumped to (no page read before it) counts the rows of the score
// groups wholly before it instead of joining each to its thumbnail and
// stepping it out: here the jump to row 1,200 costs under four first pages
// (joining the rows before it cost nearly six).
TEST_F(DeepPageStepsTest, AKeywordPageJumpedToCountsTheGroupsBeforeIt) {
  add(1500);
  StepCounter steps;
  Connection reader = catalogue_.connect();
  steps.take();
  auto first = search_assets_by_keyword(reader, "room", 10, 0);
  const std::uint64_t first_steps = steps.take();
  auto jumped = search_assets_by_keyword(reader, "room", 10, 1200);
  const std::uint64_t jumped_steps = steps.take();
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(jumped.ok()) << jumped.error();
  ASSERT_EQ(jumped->size(), 10u);
  EXPECT_GT(jumped->front().match_score, 0.0f);  // keyword rows, not the fallback's
  EXPECT_LT(jumped_steps, first_steps * 4) << first_steps << " then " << jumped_steps;
}

// Deeper, a jump counts the rows of the groups before it in one pass over
// the keyword-index map and the current locations: steps in proportion to
// the catalogue, as the first page's bm25, and not to the depth. A jump to
// the last page costs about what one a third of the way down costs, and
// each under twice a first page (counted group by group through each row's
// asset and locations, the last cost over four first pages).
TEST_F(DeepPageStepsTest, AKeywordPageJumpedToCostsAboutAFirstPageAtAnyDepth) {
  add(1500);
  StepCounter steps;
  Connection reader = catalogue_.connect();
  steps.take();
  auto first = search_assets_by_keyword(reader, "room", 10, 0);
  const std::uint64_t first_steps = steps.take();
  ASSERT_TRUE(first.ok()) << first.error();
  auto total = query_value<std::int64_t>(reader,
      "SELECT COUNT(*) FROM assets a JOIN asset_locations l ON l.asset_id = a.id"
      " JOIN libraries lib ON lib.id = l.library_id WHERE l.is_current = 1 AND lib.status = 'active'"
      " AND a.status NOT IN ('deleted', 'missing', 'removed')");
  ASSERT_TRUE(total.ok()) << total.error();
  std::vector<std::uint64_t> jumped_steps;
  for (const std::int64_t offset : {std::int64_t{500}, std::int64_t{1000}, *total - 10}) {
    steps.take();
    auto jumped = search_assets_by_keyword(reader, "room", 10, offset);
    jumped_steps.push_back(steps.take());
    ASSERT_TRUE(jumped.ok()) << jumped.error();
    ASSERT_EQ(jumped->size(), 10u) << offset;
    EXPECT_GT(jumped->front().match_score, 0.0f);  // keyword rows, not the fallback's
    EXPECT_LT(jumped_steps.back(), 2 * first_steps) << "at " << offset << ": " << first_steps << " then "
                                                    << jumped_steps.back();
  }
  EXPECT_LT(jumped_steps.back(), jumped_steps.front() * 5 / 4) << jumped_steps.front() << " then "
                                                               << jumped_steps.back();
}

// A third of 1,800 paths hold "oom". Its first page walks the listing (the
// trigram tables name more than a few candidates); a page jumped to deep in
// it looks the 600 candidates up instead, since walking there would test
// every row before the page: about page end x catalogue / candidates rows.
TEST(DeepPageChoice, AJumpDeepIntoAFrequentSubstringLooksItsCandidatesUp) {
  FreshCatalogue catalogue;
  Connection conn = catalogue.connect();
  qv::testing::insert_library(conn, {.id = "lib"});
  ASSERT_TRUE(prepare_scan_indexes(conn).ok());
  qv::testing::exec_ok(conn, "BEGIN");
  for (int i = 0; i < 1800; ++i) {
    const std::string id = "asset-" + std::to_string(i);
    qv::testing::insert_asset(conn, {.id = id, .file_name = "photo.jpg",
                                     .last_seen_at = "2024-01-0" + std::to_string(1 + i % 5) + " 10:00:00"});
    qv::testing::insert_location(conn, id, "lib", std::string(i % 3 == 0 ? "/Living Room/" : "/Hall/") + id + ".jpg");
  }
  qv::testing::exec_ok(conn, "COMMIT");
  const std::string pattern = make_fallback_pattern("oom", 50000);
  for (const std::int64_t offset : {0, 500}) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    qv::testing::StatementRecorder recorder;
    Connection reader = catalogue.connect();
    auto page = list_assets(reader, 10, offset, pattern);
    ASSERT_TRUE(page.ok()) << page.error();
    auto expected = list_assets_with_walk_budget(conn, 10, offset, pattern, 100000);
    ASSERT_TRUE(expected.ok()) << expected.error();
    EXPECT_EQ(ids_and_paths(*page), ids_and_paths(*expected));
    ASSERT_EQ(page->size(), 10u);
    const auto statements = recorder.statements();
    const bool walked = qv::testing::any_holds(statements, "assets a INDEXED BY assets_seen_order");
    const bool looked_up = qv::testing::any_holds(statements, "WITH candidates(asset_id)");
    EXPECT_EQ(walked, offset == 0);
    EXPECT_EQ(looked_up, offset != 0);
  }
}

}  // namespace
}  // namespace qv::catalogue
