/*
 * Checks the asset listing, the loading of ranked hits and the lookup of one asset's path, on a
 * catalogue built anew on disk for each fixture test. The fixture inserts one active library; the
 * tests add assets, locations and thumbnails through its connection, then read back through that
 * connection, through another one, or by the database's file path. Results are sorted before
 * comparison where their order is left open. Two plain tests need no fixture: page bounds depend
 * on their arguments alone, and the open failures use a path where no database can be made.
 */
#include "catalogue/asset_listing.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "catalogue/keyword_search.h"
#include "catalogue/query.h"
#include "catalogue/asset_rows.h"
#include "catalogue/scan_indexes.h"
#include "catalogue_test_support.h"
#include "planner_statistics.h"

namespace qv::catalogue {
namespace {

using qv::testing::AssetRow;
using qv::testing::FreshCatalogue;
using qv::testing::ids_of;
using qv::testing::sorted;

class AssetListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = catalogue_.connect();
    qv::testing::insert_library(conn_, {.id = "lib-a"});
  }

  // Declared before conn_, so the connection closes before the temporary directory that holds its
  // database is destroyed.
  FreshCatalogue catalogue_;
  Connection conn_;
};

TEST_F(AssetListingTest, EveryOperationShowsOnlyAssetsThatPassEachClauseOfTheVisibleRule) {
  const auto cases = qv::testing::insert_visibility_cases(conn_);
  std::vector<std::string> visible;
  std::vector<RankedHit> hits;
  for (const auto& c : cases) {
    if (c.visible) visible.push_back(c.asset_id);
    // Hidden assets are passed as hits too, so the ranked load has to apply the rule itself
    // instead of relying on its caller to have filtered.
    hits.push_back({c.asset_id, 0.5f});
  }

  auto listed = list_assets(conn_, 100, 0, std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(sorted(ids_of(*listed)), sorted(visible));

  auto ranked = load_ranked_assets(catalogue_.sqlite_path(), hits, "p");
  ASSERT_TRUE(ranked.ok()) << ranked.error();
  EXPECT_EQ(sorted(ids_of(*ranked)), sorted(visible));

  for (const auto& c : cases) {
    auto path = get_asset_path(catalogue_.sqlite_path(), c.asset_id);
    if (c.visible) {
      ASSERT_TRUE(path.ok()) << c.asset_id << ": " << path.error();
      EXPECT_EQ(*path, "/cases/" + c.asset_id + ".jpg");
    } else {
      ASSERT_FALSE(path.ok()) << c.asset_id;
      EXPECT_EQ(path.error(), "asset path not found");
    }
  }
  // An id that was never stored gives the same error text as a hidden asset.
  auto unknown = get_asset_path(catalogue_.sqlite_path(), "no-such-asset");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "asset path not found");
}

TEST_F(AssetListingTest, ListsNewestFirstAsListingRowsWithKindTagsAndReadyThumbnailsOnly) {
  qv::testing::insert_library(conn_, {.id = "lib-b"});
  // Between them the rows cover each tag case: an extension in capitals, one in lower case, none,
  // and an empty one. Only "old" has a ready thumbnail; "error", "ignored" and an absent row must
  // all read as no thumbnail.
  const struct {
    AssetRow row;
    const char* thumbnail_status;
  } assets[] = {
      {{.id = "old", .file_name = "OAK CHAIR.JPG", .extension = "JPG", .last_seen_at = "2024-01-01 00:00:00"}, "ready"},
      {{.id = "mid", .file_name = "stone", .extension = std::nullopt, .status = "indexed", .last_seen_at = "2024-02-01 00:00:00"}, "error"},
      {{.id = "new", .file_name = "Hall.png", .extension = "png", .last_seen_at = "2024-03-01 00:00:00"}, "ignored"},
      {{.id = "none", .file_name = "Rug.webp", .extension = "", .last_seen_at = "2023-12-01 00:00:00"}, nullptr},
  };
  for (const auto& a : assets) {
    qv::testing::insert_asset(conn_, a.row);
    qv::testing::insert_location(conn_, a.row.id, "lib-a", "/a/" + a.row.file_name);
    if (a.thumbnail_status) qv::testing::insert_thumbnail(conn_, a.row.id, "/t/" + a.row.id, a.thumbnail_status);
  }
  qv::testing::insert_location(conn_, "old", "lib-b", "/b/OAK CHAIR.JPG");

  auto listed = list_assets(conn_, 10, 0, std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error();
  // Four assets give five rows because "old" is at two current paths. The order follows
  // last_seen_at, not insertion, which ran old, mid, new, none.
  ASSERT_EQ(listed->size(), 5u);
  // "Hall.png" contains no kind word and falls back to "room", while "stone" in the next row gives
  // "marble".
  EXPECT_EQ((*listed)[0], (AssetResult{"new", "Hall.png", "room", {"discovered", "png"}, 0.0f, "/a/Hall.png",
                                        "siglip2_base", std::nullopt}));
  EXPECT_EQ((*listed)[1], (AssetResult{"mid", "stone", "marble", {"discovered"}, 0.0f, "/a/stone", "siglip2_base",
                                        std::nullopt}));
  // An asset at two current paths is listed once per path.
  std::vector<std::string> old_paths;
  for (int i : {2, 3}) {
    const AssetResult& row = (*listed)[i];
    EXPECT_EQ(row.id, "old");
    EXPECT_EQ(row.kind, "chair");
    EXPECT_EQ(row.tags, (std::vector<std::string>{"discovered", "jpg"}));
    EXPECT_EQ(row.thumbnail_path, std::optional<std::string>("/t/old"));
    old_paths.push_back(row.path);
  }
  EXPECT_EQ(sorted(old_paths), (std::vector<std::string>{"/a/OAK CHAIR.JPG", "/b/OAK CHAIR.JPG"}));
  EXPECT_EQ((*listed)[4].id, "none");
  EXPECT_EQ((*listed)[4].tags, (std::vector<std::string>{"discovered"}));

  // Limit and offset count rows, not assets: the page skips "new", takes "mid" and ends between
  // the two rows of "old".
  auto page = list_assets(conn_, 2, 1, std::nullopt);
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(ids_of(*page), (std::vector<std::string>{"mid", "old"}));
}

// Rows that tie on last_seen_at (a scan gives a whole second's files one
// time) keep the order the listing has always given them: "discovered"
// assets first, then the other visible statuses by status, each status's
// assets in the order they were written (rowid), each asset's current paths
// in the order they were written. Pages are cut from this order, so it must
// not depend on the statistics the catalogue holds.
TEST_F(AssetListingTest, RowsThatTieOnTheirTimeKeepTheirWholeOrderWhateverTheStatistics) {
  qv::testing::insert_library(conn_, {.id = "lib-b"});
  // One status in each range between the hidden words, and hidden ones.
  const char* const statuses[] = {"discovered", "archived", "dirty", "indexed", "queued", "staged", "Removed",
                                  "missing", "discovered", "discovered"};
  for (int i = 0; i < 120; ++i) {
    char id[24];
    // The product wraps modulo 2^32, and the odd multiplier keeps the ids distinct: i = 1 gives
    // id-9e3779b1 and i = 2 gives id-3c6ef362. Ids therefore sort differently from insertion
    // order, so a listing that broke ties by id would fail here.
    std::snprintf(id, sizeof id, "id-%08x", static_cast<unsigned>((i * 2654435761u) % 4294967296u));
    // 7 and 10 share no factor, so each run of ten assets uses every entry of statuses once. One
    // asset in three gets the later time, which leaves large groups of ties at both times.
    qv::testing::insert_asset(conn_, {.id = id, .file_name = "f" + std::to_string(i) + ".jpg",
                                      .status = statuses[(i * 7) % 10],
                                      .last_seen_at = i % 3 == 0 ? "2024-02-01 00:00:00" : "2024-01-01 00:00:00"});
    // A second path written before the first, under a smaller location id.
    if (i % 4 == 0) qv::testing::insert_location(conn_, id, "lib-b", "/b/" + std::to_string(i));
    // For every fourth asset this is the second location written, so its /b/ path has the lower
    // rowid and must be listed first.
    qv::testing::insert_location(conn_, id, "lib-a", "/a/" + std::to_string(i));
  }
  ASSERT_TRUE(prepare_scan_indexes(conn_).ok());
  // The comparison with 'discovered' is 0 for those assets and 1 for the rest, which puts them
  // ahead of "archived" although the alphabet would not. The two rowids at the end leave no ties,
  // so exactly one order is correct.
  const std::string in_full_order =
      "SELECT a.id || ' ' || l.path FROM assets a JOIN asset_locations l ON l.asset_id = a.id"
      " JOIN libraries lib ON lib.id = l.library_id WHERE " + std::string(kVisibleAssetCondition) +
      " ORDER BY a.last_seen_at DESC, a.status <> 'discovered', a.status, a.rowid, l.rowid";
  for (const qv::testing::PlannerStatistics kind : qv::testing::kEveryPlannerStatistics) {
    ASSERT_NO_FATAL_FAILURE(qv::testing::load_planner_statistics(conn_, kind));
    // A connection opened after the statistics were written plans with them, since SQLite reads
    // them along with the schema.
    auto planned = catalogue_.connect();
    // A limit of -1 must give every row, as the query it is compared with has no LIMIT.
    auto listed = list_assets(planned, -1, 0, std::nullopt);
    ASSERT_TRUE(listed.ok()) << listed.error();
    std::vector<std::string> rows;
    for (const auto& row : *listed) rows.push_back(row.id + " " + row.path);
    EXPECT_EQ(rows, qv::testing::dump_rows(planned, in_full_order)) << qv::testing::describe(kind);
  }
}

TEST_F(AssetListingTest, PatternMatchesLowerCasedNameOrPathWithBackslashEscapes) {
  qv::testing::insert_asset(conn_, {.id = "a1", .file_name = "Velvet_Sofa.JPG"});
  qv::testing::insert_location(conn_, "a1", "lib-a", "/Projects/Loft/Velvet_Sofa.JPG");
  qv::testing::insert_asset(conn_, {.id = "a2", .file_name = "100% wool.png"});
  qv::testing::insert_location(conn_, "a2", "lib-a", "/Projects/Barn/100% wool.png");
  struct Case {
    const char* pattern;
    std::vector<std::string> ids;
  };
  // An unescaped _ stands for one character, so "%v_lvet%" finds "velvet"; after a backslash it is
  // literal and matches the underscore in "velvet_sofa". In the pattern for "100%" the escaped
  // percent sign is literal and the last one a wildcard. "loft" and "projects" occur only in the
  // paths.
  const Case cases[] = {
      {"%velvet%", {"a1"}},          {"%loft%", {"a1"}},        {"%v_lvet%", {"a1"}},
      {"%t\\_s%", {"a1"}},           {"%100\\%%", {"a2"}},      {"%0\\% w%", {"a2"}},
      {"%projects%", {"a1", "a2"}},  {"%nothing%", {}},
  };
  for (const auto& c : cases) {
    auto listed = list_assets(conn_, 10, 0, std::string(c.pattern));
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(sorted(ids_of(*listed)), c.ids) << c.pattern;
  }
}

TEST_F(AssetListingTest, AColumnOfTheWrongStorageTypeFailsTheWholeListing) {
  qv::testing::insert_asset(conn_, {.id = "good", .file_name = "good.jpg"});
  qv::testing::insert_location(conn_, "good", "lib-a", "/a/good.jpg");
  // SQLite leaves a blob unconverted even in a text column, so this row reaches the reader with
  // the wrong type. The row "good" is readable, yet the listing must return an error rather than a
  // shorter list.
  qv::testing::exec_ok(conn_,
                       "INSERT INTO assets (id, file_name, first_seen_at, last_seen_at, status) "
                       "VALUES ('blob', X'00FF', '2020-01-01', '2020-01-01', 'discovered')");
  qv::testing::insert_location(conn_, "blob", "lib-a", "/a/blob");
  auto listed = list_assets(conn_, 10, 0, std::nullopt);
  ASSERT_FALSE(listed.ok());
  EXPECT_NE(listed.error().find("invalid column type"), std::string::npos) << listed.error();
}

TEST(AssetPageBounds, BoundsLimitAndOffsetAsEveryAssetPageDoes) {
  struct Case {
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
    AssetPage page;
  };
  // A missing or negative limit becomes 60, while 0 becomes 1 and anything over 500 becomes 500. A
  // missing or negative offset becomes 0; a large one passes unchanged, even INT64_MAX.
  const Case cases[] = {
      {std::nullopt, std::nullopt, {60, 0}}, {-1, -5, {60, 0}}, {0, 0, {1, 0}},       {1, 7, {1, 7}},
      {500, 0, {500, 0}},                    {501, 3, {500, 3}}, {1000, 0, {500, 0}}, {INT64_MIN, INT64_MAX, {60, INT64_MAX}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bound_asset_page(c.limit, c.offset), c.page)
        << c.limit.value_or(-999) << " " << c.offset.value_or(-999);
  }
}

TEST_F(AssetListingTest, RankedLoadingKeepsHitOrderTheLaterDuplicateAndTheCallersProfile) {
  for (const char* id : {"A", "B", "C"}) {
    qv::testing::insert_asset(conn_, {.id = id, .file_name = std::string(id) + ".jpg", .extension = "jpg"});
    qv::testing::insert_location(conn_, id, "lib-a", std::string("/a/") + id + ".jpg");
  }
  qv::testing::insert_location(conn_, "C", "lib-a", "/a/copy/C.jpg");
  // "A" appears twice and the later entry decides both place and score: it comes last with 0.125,
  // not first with 0.9. "ghost" has no asset and drops out, and "C" has two current paths, so five
  // hits give four rows: B, C, C, A.
  const std::vector<RankedHit> hits = {{"A", 0.9f}, {"ghost", 0.8f}, {"B", 0.7f}, {"C", 0.6f}, {"A", 0.125f}};
  auto loaded = load_ranked_assets(catalogue_.sqlite_path(), hits, "clip_vit_b32");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_EQ(ids_of(*loaded), (std::vector<std::string>{"B", "C", "C", "A"}));
  EXPECT_EQ((*loaded)[0].match_score, 0.7f);
  EXPECT_EQ((*loaded)[1].match_score, 0.6f);
  EXPECT_EQ((*loaded)[3].match_score, 0.125f);
  EXPECT_NE((*loaded)[1].path, (*loaded)[2].path);
  for (const auto& asset : *loaded) {
    EXPECT_EQ(asset.model_profile_id, "clip_vit_b32");
    EXPECT_EQ(asset.tags, (std::vector<std::string>{"discovered", "jpg"}));
  }

  // A second call on a fresh connection starts from an empty hit table.
  auto again = load_ranked_assets(catalogue_.sqlite_path(), {{"C", 1.0f}}, "p");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(ids_of(*again), (std::vector<std::string>{"C", "C"}));
}

// The search keeps one connection open for its queries: ranked loads and the
// keyword search run one after another on it, each from an empty hit table.
TEST_F(AssetListingTest, RankedLoadsAndKeywordSearchReuseOneOpenConnection) {
  for (const char* id : {"A", "B"}) {
    qv::testing::insert_asset(conn_, {.id = id, .file_name = std::string(id) + "_sofa.jpg"});
    qv::testing::insert_location(conn_, id, "lib-a", std::string("/a/") + id + "_sofa.jpg");
  }
  auto search_conn = open_connection(catalogue_.sqlite_path());
  ASSERT_TRUE(search_conn.ok()) << search_conn.error();
  auto first = load_ranked_assets(*search_conn, {{"A", 0.9f}, {"B", 0.5f}}, "p");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(ids_of(*first), (std::vector<std::string>{"A", "B"}));
  // A row left in the hit table by the first load would bring "A" back here.
  auto second = load_ranked_assets(*search_conn, {{"B", 0.7f}}, "p");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(ids_of(*second), (std::vector<std::string>{"B"}));
  auto keyword = search_assets_by_keyword(*search_conn, "B_sofa", std::nullopt, std::nullopt);
  ASSERT_TRUE(keyword.ok()) << keyword.error();
  EXPECT_EQ(ids_of(*keyword), (std::vector<std::string>{"B"}));
}

TEST_F(AssetListingTest, RankedRowsCarryOnlyReadyThumbnails) {
  const struct {
    const char* id;
    const char* thumbnail_status;  // nullptr: no thumbnail row
    std::optional<std::string> shown;
  } cases[] = {
      {"ready", "ready", "/t/ready"}, {"error", "error", std::nullopt},
      {"ignored", "ignored", std::nullopt}, {"none", nullptr, std::nullopt},
  };
  std::vector<RankedHit> hits;
  for (const auto& c : cases) {
    qv::testing::insert_asset(conn_, {.id = c.id, .file_name = std::string(c.id) + ".jpg"});
    qv::testing::insert_location(conn_, c.id, "lib-a", std::string("/a/") + c.id);
    if (c.thumbnail_status) qv::testing::insert_thumbnail(conn_, c.id, std::string("/t/") + c.id, c.thumbnail_status);
    hits.push_back({c.id, 0.5f});
  }
  auto loaded = load_ranked_assets(catalogue_.sqlite_path(), hits, "p");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  // An asset without a ready thumbnail keeps its row and its place; only thumbnail_path is unset.
  // Each hit gives one row in hit order, so results can be checked against cases by index.
  ASSERT_EQ(loaded->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ((*loaded)[i].id, cases[i].id);
    EXPECT_EQ((*loaded)[i].thumbnail_path, cases[i].shown) << cases[i].id;
  }
}

TEST_F(AssetListingTest, RankedLoadingConsidersOnlyTheFirstFiveThousandHits) {
  for (const char* id : {"inside", "outside"}) {
    qv::testing::insert_asset(conn_, {.id = id, .file_name = std::string(id) + ".jpg"});
    qv::testing::insert_location(conn_, id, "lib-a", std::string("/a/") + id);
  }
  std::vector<RankedHit> hits;
  for (int i = 0; i < 6000; ++i) hits.push_back({"unknown-" + std::to_string(i), 0.1f});
  // Index 4999 is the 5000th hit and the last one considered; index 5000 is the first one ignored,
  // though its asset exists and is visible.
  hits[4999] = {"inside", 0.2f};
  hits[5000] = {"outside", 0.3f};
  auto loaded = load_ranked_assets(catalogue_.sqlite_path(), hits, "p");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(ids_of(*loaded), (std::vector<std::string>{"inside"}));

  // A later duplicate beyond the cut does not move an asset either.
  hits[5001] = {"inside", 0.9f};
  loaded = load_ranked_assets(catalogue_.sqlite_path(), hits, "p");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_EQ(loaded->size(), 1u);
  // A score of 0.2 shows that the list is cut before duplicates are resolved; the other order
  // would give 0.9.
  EXPECT_EQ(loaded->front().match_score, 0.2f);
}

TEST(RankedLoading, NoHitsAnswersWithoutOpeningTheCatalogueAndOpenFailuresAreReported) {
  qv::testing::TempDir dir;
  // SQLite can create a missing database file but not the directories above it, so opening this
  // path fails. The call without hits must still succeed on it.
  const auto unreachable = dir.path() / "no" / "such" / "dir" / "catalogue.sqlite3";
  auto none = load_ranked_assets(unreachable, {}, "p");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->empty());
  auto failed = load_ranked_assets(unreachable, {{"A", 1.0f}}, "p");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "unable to open database file");
  auto path = get_asset_path(unreachable, "A");
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error(), "unable to open database file");
}

}  // namespace
}  // namespace qv::catalogue
