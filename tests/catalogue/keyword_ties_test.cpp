// The keyword query against one plain joined statement, page by page, over a
// generated catalogue whose names score alike (large groups of equal bm25).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "catalogue/asset_rows.h"
#include "catalogue/keyword_search.h"
#include "catalogue/listing_positions.h"
#include "catalogue/query.h"
#include "catalogue/scan_indexes.h"
#include "catalogue_test_support.h"
#include "query_plan_check.h"

namespace qv::catalogue {
namespace {

using qv::testing::FreshCatalogue;

const char* const kWords[] = {"oak", "Oak", "chair", "OAK", "lamp", "light", "sofa", "stone", "\xC3\xA9t\xC3\xA9",
                              "caf\xC3\xA9", "50%", "a_b", "rug", "red", "rose", "ros\xC3\xA9"};

std::string row_text(const AssetResult& r) {
  return r.id + "|" + r.path + "|" + r.thumbnail_path.value_or("none") + "|" + std::to_string(r.match_score);
}

// One page of the plain joined statement the search must equal.
std::vector<std::string> plain_page(Connection& conn, const std::string& expression, std::int64_t limit,
                                    std::int64_t offset) {
  auto rows = query_rows(conn,
      "SELECT a.id, a.file_name, COALESCE(a.extension, ''), l.path, t.thumb_path, bm25(asset_search)"
      " FROM asset_search s JOIN assets a ON a.id = s.asset_id JOIN asset_locations l ON l.asset_id = a.id"
      " JOIN libraries lib ON lib.id = l.library_id"
      " LEFT JOIN thumbnails t ON t.asset_id = a.id AND t.status = 'ready'"
      " WHERE asset_search MATCH ?1 AND l.is_current = 1 AND lib.status = 'active'"
      " AND a.status NOT IN ('deleted', 'missing', 'removed')"
      " ORDER BY bm25(asset_search), a.last_seen_at DESC, a.id, s.rowid, l.id LIMIT ?2 OFFSET ?3",
      {expression, limit, offset}, map_keyword_hit_row);
  EXPECT_TRUE(rows.ok()) << expression << ": " << rows.error();
  std::vector<std::string> out;
  if (rows.ok()) {
    for (const auto& r : *rows) out.push_back(row_text(r));
  }
  return out;
}

TEST(KeywordTieGroups, EveryPageEqualsThePlainJoinedStatement) {
  FreshCatalogue catalogue;
  Connection conn = catalogue.connect();
  qv::testing::insert_library(conn, {.id = "lib"});
  qv::testing::insert_library(conn, {.id = "lib2"});
  qv::testing::insert_library(conn, {.id = "paused", .status = "paused"});
  ASSERT_TRUE(prepare_scan_indexes(conn).ok());

  std::mt19937 rng(99);
  const char* libraries[] = {"lib", "lib2", "lib", "paused"};
  const char* statuses[] = {"discovered", "discovered", "discovered", "indexed", "missing"};
  qv::testing::exec_ok(conn, "BEGIN");  // one commit, not one per row
  for (int i = 0; i < 400; ++i) {
    const std::string id = "asset-" + std::to_string(i);
    // Two or three words: most names are the same shape and score alike.
    std::string name = kWords[rng() % std::size(kWords)];
    const int words = 1 + static_cast<int>(rng() % 2);
    for (int w = 0; w < words; ++w) name += std::string(rng() % 2 ? " " : "-") + kWords[rng() % std::size(kWords)];
    name += ".jpg";
    const std::string seen = "2024-01-0" + std::to_string(1 + rng() % 4) + " 00:00:00";  // many ties
    qv::testing::insert_asset(conn, {.id = id, .file_name = name, .extension = "jpg",
                                     .status = statuses[rng() % std::size(statuses)], .last_seen_at = seen});
    const int locations = 1 + static_cast<int>(rng() % 4 == 0);
    for (int k = 0; k < locations; ++k) {
      const std::string path = "/p" + std::to_string(k) + "/" + id + "/" + name;
      qv::testing::insert_location(conn, id, libraries[rng() % std::size(libraries)], path, rng() % 6 != 0);
      // Some assets keep one index row per location, as the schema's
      // back-fill leaves them.
      if (k == 0 || rng() % 2) qv::testing::insert_search_row(conn, id, name, path, "discovered jpg");
    }
    if (rng() % 2) qv::testing::insert_thumbnail(conn, id, "/t/" + id, rng() % 3 ? "ready" : "error");
  }
  qv::testing::exec_ok(conn, "COMMIT");

  auto plain = [&](const std::string& expression, std::int64_t limit, std::int64_t offset) {
    return plain_page(conn, expression, limit, offset);
  };

  int compared = 0;
  int long_pages = 0;
  // The pages are also read as the application reads them: each after the
  // end of the one before, on a connection of its own. Those read from the
  // end must equal the plain statement's as much.
  Connection reader = catalogue.connect();
  ListingPositions positions;
  std::uint64_t resumed_by_map = 0;
  // The search walks a large group newest first only when the group is large
  // against the catalogue (its highest asset rowid, or the highest index
  // rowid when the keyword-index map orders the groups); otherwise it sorts
  // the group in one statement, batch after batch. The 400 assets make every
  // large group walk, so the third pass first adds one hidden asset and its
  // index row at far rowids: the catalogue then counts as large, and the
  // same kind of queries take the statement instead. The rows above were
  // written past the map, so the first and third passes order by the
  // index's content table; the second and fourth list them in the map first,
  // as start-up does, and order by the map. No pass may change a row.
  for (const int pass : {0, 1, 2, 3}) {
    if (pass == 2) {
      qv::testing::exec_ok(conn,
          "INSERT INTO assets (rowid, id, file_name, extension, file_size, first_seen_at, last_seen_at, status)"
          " VALUES (1000000, 'far-asset', 'oak chair.jpg', 'jpg', 1, '2024-01-09 00:00:00',"
          " '2024-01-09 00:00:00', 'deleted')");
      qv::testing::exec_ok(conn,
          "INSERT INTO asset_search (rowid, asset_id, file_name, path, tags)"
          " VALUES (1000000, 'far-asset', 'oak chair.jpg', '/far/oak chair.jpg', 'discovered jpg')");
    }
    if (pass % 2 == 1) {
      ASSERT_TRUE(resync_search_rowids(conn).ok());
    }
    ASSERT_EQ(search_rowids_in_step(conn).value_or(pass % 2 == 0), pass % 2 == 1) << "pass " << pass;
    for (int q = 0; q < 120; ++q) {
      std::string query;
      const int terms = 1 + static_cast<int>(rng() % 2);
      for (int t = 0; t < terms; ++t) {
        std::string word = kWords[rng() % std::size(kWords)];
        if (rng() % 2) word = word.substr(0, 1 + rng() % 2);  // a short prefix: large groups
        query += (t ? " " : "") + word;
      }
      const std::string expression = build_match_expression(normalize_keyword_query(query));
      if (expression.empty()) continue;
      const std::int64_t limit = std::vector<std::int64_t>{1, 3, 7, 60}[rng() % 4];
      for (std::int64_t offset = 0;; offset += limit) {
        const auto expected = plain(expression, limit, offset);
        if (expected.empty()) break;  // the fallback answers; covered elsewhere
        auto found = search_assets_by_keyword(conn, query, limit, offset);
        ASSERT_TRUE(found.ok()) << query << ": " << found.error();
        std::vector<std::string> got;
        for (const auto& r : *found) got.push_back(row_text(r));
        ASSERT_EQ(got, expected) << "pass " << pass << ": " << query << " limit " << limit << " offset " << offset;
        const std::uint64_t resumed = positions.resumed_pages();
        auto paged = search_assets_by_keyword(reader, positions, query, limit, offset);
        ASSERT_TRUE(paged.ok()) << query << ": " << paged.error();
        got.clear();
        for (const auto& r : *paged) got.push_back(row_text(r));
        ASSERT_EQ(got, expected) << "pass " << pass << ", paged: " << query << " limit " << limit << " offset "
                                 << offset;
        if (pass % 2 == 1) resumed_by_map += positions.resumed_pages() - resumed;
        ++compared;
        if (limit > 1 && static_cast<std::int64_t>(expected.size()) == limit) ++long_pages;
        if (offset >= 20 * limit) break;
      }
    }
  }
  EXPECT_GT(compared, 800);
  EXPECT_GT(long_pages, 200);
  EXPECT_GT(resumed_by_map, 300u);
}

TEST(KeywordTieGroups, AWalkedGroupWithAFarRowidEqualsThePlainJoinedStatement) {
  // 1,200 rows with one score and one more at a far rowid: the map's walk
  // still pays for the first page, and the group's rows are too sparse for
  // a bitmap of their rowids.
  FreshCatalogue catalogue;
  Connection conn = catalogue.connect();
  qv::testing::insert_library(conn, {.id = "lib"});
  ASSERT_TRUE(prepare_scan_indexes(conn).ok());
  qv::testing::exec_ok(conn, "BEGIN");
  for (int i = 0; i <= 1200; ++i) {
    const std::string id = "asset-" + std::to_string(i);
    // The far row is among the newest: the first page must find it.
    const std::string seen = "2024-01-0" + std::to_string(i == 1200 ? 8 : 1 + i % 7) + " 00:00:00";
    qv::testing::insert_asset(conn, {.id = id, .file_name = "oak.jpg", .extension = "jpg",
                                     .status = i % 9 == 0 ? "missing" : "discovered", .last_seen_at = seen});
    qv::testing::insert_location(conn, id, "lib", "/lib/" + id + "/oak.jpg", true);
    if (i == 1200) {
      qv::testing::exec_ok(conn,
          "INSERT INTO asset_search (rowid, asset_id, file_name, path, tags)"
          " VALUES (5500000, 'asset-1200', 'oak.jpg', '/lib/asset-1200/oak.jpg', 'discovered jpg')");
    } else {
      qv::testing::insert_search_row(conn, id, "oak.jpg", "/lib/" + id + "/oak.jpg", "discovered jpg");
    }
  }
  qv::testing::exec_ok(conn, "COMMIT");
  ASSERT_TRUE(resync_search_rowids(conn).ok());
  ASSERT_TRUE(search_rowids_in_step(conn).value_or(false));
  int compared = 0;
  for (const std::int64_t limit : {1, 2}) {
    for (std::int64_t offset = 0; offset < 6; offset += limit) {
      const auto expected = plain_page(conn, "oak*", limit, offset);
      ASSERT_EQ(static_cast<std::int64_t>(expected.size()), limit);
      auto found = search_assets_by_keyword(conn, "oak", limit, offset);
      ASSERT_TRUE(found.ok()) << found.error();
      std::vector<std::string> got;
      for (const auto& r : *found) got.push_back(row_text(r));
      EXPECT_EQ(got, expected) << "limit " << limit << " offset " << offset;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 9);
}

// Pages jumped to cold (nothing read before them) at every score group's
// edge, inside groups and at the end, against the plain joined statement.
// The rows before a deep page are counted from one pass that merges the
// keyword-index map with each active library's current locations by asset
// id, so the ids here sort differently as bytes than as numbers or letters
// (lengths, capitals, accented letters), and the catalogue holds every kind
// of row the count must leave out or count twice: hidden assets, locations
// that are not current or in a paused library, assets with no location, two
// locations in one library, several index rows of one asset.
TEST(KeywordTieGroups, PagesJumpedToAtEveryGroupEdgeEqualThePlainJoinedStatement) {
  FreshCatalogue catalogue;
  Connection conn = catalogue.connect();
  qv::testing::insert_library(conn, {.id = "lib"});
  qv::testing::insert_library(conn, {.id = "Lib2"});
  qv::testing::insert_library(conn, {.id = "paused", .status = "paused"});
  ASSERT_TRUE(prepare_scan_indexes(conn).ok());

  const char* const id_forms[] = {"a-%d", "A-%d", "\xC3\xA9-%d", "a-%d-x", "a%d", "z-%d"};
  const char* const statuses[] = {"discovered", "indexed", "missing", "discovered", "deleted", "removed", "indexed"};
  const char* const libraries[] = {"lib", "Lib2", "lib", "paused"};
  qv::testing::exec_ok(conn, "BEGIN");
  for (int i = 0; i < 360; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, id_forms[i % std::size(id_forms)], i);
    // Three name shapes: three large groups of equal bm25, and a few odd ones.
    std::string name = "oak";
    for (int w = 0; w < i % 3; ++w) name += " chair";
    if (i % 37 == 0) name += " lamp stone";
    name += ".jpg";
    qv::testing::insert_asset(conn, {.id = id, .file_name = name, .extension = "jpg",
                                     .status = statuses[i % std::size(statuses)],
                                     .last_seen_at = "2024-01-0" + std::to_string(1 + i % 4) + " 00:00:00"});
    // 0 to 3 locations; every fifth asset has two in one library.
    const int locations = i % 13 == 0 ? 0 : 1 + i % 3;
    for (int k = 0; k < locations; ++k) {
      const std::string library = i % 5 == 0 ? "lib" : libraries[(i + k) % std::size(libraries)];
      const std::string path = "/p" + std::to_string(k) + "/" + std::string(id) + "/" + name;
      qv::testing::insert_location(conn, id, library, path, (i + k) % 6 != 0);
      if (k == 0 || i % 2 == 0) qv::testing::insert_search_row(conn, id, name, path, "discovered jpg");
    }
    if (locations == 0) qv::testing::insert_search_row(conn, id, name, "/gone/" + std::string(id), "discovered jpg");
    if (i % 3 != 0) qv::testing::insert_thumbnail(conn, id, "/t/" + std::string(id));
  }
  qv::testing::exec_ok(conn, "COMMIT");
  ASSERT_TRUE(resync_search_rowids(conn).ok());
  ASSERT_TRUE(search_rowids_in_step(conn).value_or(false));

  int compared = 0;
  bool counted_in_one_pass = false;
  for (const std::string query : {"oak", "chair", "discovered"}) {
    const std::string expression = build_match_expression(normalize_keyword_query(query));
    const auto all = plain_page(conn, expression, 100000, 0);
    ASSERT_GT(all.size(), 100u) << query;
    // Offsets around every change of score, a few inside groups, the end.
    std::vector<std::int64_t> offsets = {1, static_cast<std::int64_t>(all.size()) / 2};
    auto score_of = [&](std::size_t row) { return all[row].substr(all[row].rfind('|')); };
    for (std::size_t row = 1; row < all.size(); ++row) {
      if (score_of(row) == score_of(row - 1)) continue;
      const auto edge = static_cast<std::int64_t>(row);
      offsets.insert(offsets.end(), {edge - 1, edge, edge + 1, edge + 7});
    }
    for (const std::int64_t back : {1, 5, 60}) offsets.push_back(static_cast<std::int64_t>(all.size()) - back);
    for (const std::int64_t limit : {1, 5, 60}) {
      for (const std::int64_t offset : offsets) {
        if (offset <= 0 || offset >= static_cast<std::int64_t>(all.size())) continue;
        const auto end = std::min<std::size_t>(all.size(), static_cast<std::size_t>(offset + limit));
        const std::vector<std::string> expected(all.begin() + offset, all.begin() + static_cast<std::ptrdiff_t>(end));
        qv::testing::StatementRecorder recorder;
        Connection reader = catalogue.connect();
        ListingPositions fresh;
        auto found = search_assets_by_keyword(reader, fresh, query, limit, offset);
        ASSERT_TRUE(found.ok()) << query << ": " << found.error();
        std::vector<std::string> got;
        for (const auto& r : *found) got.push_back(row_text(r));
        EXPECT_EQ(got, expected) << query << " limit " << limit << " offset " << offset;
        counted_in_one_pass = counted_in_one_pass ||
                              qv::testing::any_holds(recorder.statements(), "INDEXED BY asset_search_rowids_asset");
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 50);
  EXPECT_TRUE(counted_in_one_pass);
}

}  // namespace
}  // namespace qv::catalogue
