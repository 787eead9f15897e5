// The plans of the statements that summarise the library, on a catalogue
// without table statistics: none may search a low-selectivity index prefix
// once per row of another table (at 20,000 assets such a plan took half a
// minute for one count). And the plans of the statements a scan, the
// watcher, the thumbnail stage and the embedding run repeat per file or per
// piece, under every kind of statistics a catalogue may hold.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/asset_listing.h"
#include "catalogue/embedding_job_queue.h"
#include "catalogue/embedding_jobs.h"
#include "catalogue/embedding_records.h"
#include "catalogue/error_items.h"
#include "catalogue/indexing_summary.h"
#include "catalogue/keyword_search.h"
#include "catalogue/listing_order.h"
#include "catalogue/listing_positions.h"
#include "catalogue/scan_bookkeeping.h"
#include "catalogue/scan_indexes.h"
#include "catalogue/search_rows.h"
#include "catalogue/source_folders.h"
#include "catalogue/watch_events.h"
#include "catalogue/work_lists.h"
#include "catalogue_test_support.h"
#include "planner_statistics.h"
#include "query_plan_check.h"

namespace qv::catalogue {
namespace {

using qv::testing::exec_ok;
using qv::testing::insert_asset;
using qv::testing::insert_location;
using qv::testing::per_row_searches;
using qv::testing::plan_details;
using qv::testing::StatementRecorder;

class QueryPlansTest : public qv::testing::LibrariesTest {
 protected:
  void SetUp() override {
    LibrariesTest::SetUp();
    auto prepared = prepare_scan_indexes(conn_);
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    for (int i = 0; i < 4; ++i) add_asset_in("asset-" + std::to_string(i));
    exec_ok(conn_, "INSERT INTO thumbnails (asset_id, thumb_path, status) VALUES ('asset-0', '/t/0.jpg', 'ready'),"
                   " ('asset-1', '/t/1.jpg', 'error')");
  }

  // Fails the test for every bad plan among the statements recorded.
  void expect_linear_plans(const StatementRecorder& recorder) {
    auto plain = catalogue_.connect();  // no statistics: nothing ran ANALYZE
    ASSERT_FALSE(recorder.statements().empty());
    for (const std::string& sql : recorder.statements()) {
      for (const std::string& bad : per_row_searches(plain, sql)) ADD_FAILURE() << bad;
    }
  }
};

TEST_F(QueryPlansTest, TheSummaryAndTheStatesBuiltOnItReadEachRowOnce) {
  StatementRecorder recorder;
  {
    auto conn = catalogue_.connect();
    auto summary = load_indexing_summary(conn, "Balanced");
    ASSERT_TRUE(summary.ok()) << summary.error();
    EXPECT_EQ(summary->discovered, 4u);
    EXPECT_EQ(summary->thumbnails, 1u);
    auto state = load_library_state(conn, "Balanced");
    ASSERT_TRUE(state.ok()) << state.error();
  }
  expect_linear_plans(recorder);
}

TEST_F(QueryPlansTest, TheErrorListAndTheWorkListsReadEachRowOnce) {
  StatementRecorder recorder;
  auto errors = list_error_items(catalogue_.sqlite_path(), std::nullopt);
  ASSERT_TRUE(errors.ok()) << errors.error();
  EXPECT_EQ(errors->size(), 1u);
  auto thumbnails = list_assets_missing_thumbnail(catalogue_.sqlite_path(), std::nullopt);
  ASSERT_TRUE(thumbnails.ok()) << thumbnails.error();
  EXPECT_EQ(thumbnails->size(), 2u);
  auto embeddings = list_assets_missing_embedding(catalogue_.sqlite_path(), {"siglip2_base", "1", "image", 10});
  ASSERT_TRUE(embeddings.ok()) << embeddings.error();
  auto page = list_assets(conn_, 60, 0, std::nullopt);
  ASSERT_TRUE(page.ok()) << page.error();
  expect_linear_plans(recorder);
}

// Statistics sampled with an analysis limit, as PRAGMA optimize leaves them
// after rescans of a large library, say that a status or is_current value
// holds a thousand rows and that the libraries are two. With those, the
// listing's arm for the few assets of other statuses was planned as a pass
// over every asset per library and a sort of all of them, for each page.
TEST_F(QueryPlansTest, TheFirstListingPageWalksItsIndexWithSampledStatistics) {
  exec_ok(conn_, "ANALYZE; DELETE FROM sqlite_stat1;"
                 " INSERT INTO sqlite_stat1 (tbl, idx, stat) VALUES"
                 " ('assets', 'assets_seen_order', '77700 1001 1'),"
                 " ('assets', 'assets_content_lookup', '45414 1 1 1'),"
                 " ('assets', 'idx_assets_status_last_seen', '66976 1001 1001'),"
                 " ('assets', 'sqlite_autoindex_assets_1', '41400 1'),"
                 " ('asset_locations', 'idx_asset_locations_asset_current', '42780 1 1'),"
                 " ('asset_locations', 'idx_asset_locations_current_library_asset', '50220 1001 1001 1'),"
                 " ('asset_locations', 'idx_asset_locations_asset_id', '41400 1'),"
                 " ('asset_locations', 'idx_asset_locations_path', '33524 1'),"
                 " ('asset_locations', 'sqlite_autoindex_asset_locations_1', '44908 1'),"
                 " ('libraries', 'idx_libraries_status', '2 2'),"
                 " ('libraries', 'sqlite_autoindex_libraries_1', '2 1'),"
                 " ('thumbnails', 'idx_thumbnails_ready_asset', '106590 1001 1'),"
                 " ('thumbnails', 'sqlite_autoindex_thumbnails_1', '97202 1');"
                 " ANALYZE sqlite_schema;");
  StatementRecorder recorder;
  auto sampled = catalogue_.connect();
  auto page = list_assets(sampled, 60, 0, std::nullopt);
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(page->size(), 4u);
  ASSERT_FALSE(recorder.statements().empty());
  for (const std::string& sql : recorder.statements()) {
    sqlite3_stmt* plan = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(sampled.handle(), ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &plan, nullptr),
              SQLITE_OK)
        << sql;
    while (sqlite3_step(plan) == SQLITE_ROW) {
      const std::string detail = reinterpret_cast<const char*>(sqlite3_column_text(plan, 3));
      EXPECT_NE(detail.rfind("SCAN a", 0), 0u) << detail << " in: " << sql;
    }
    sqlite3_finalize(plan);
  }
}

bool plan_has(const std::vector<std::string>& details, const std::string& step) {
  return std::find(details.begin(), details.end(), step) != details.end();
}

// Every listing statement a page can run, first pages and pages read after
// the last one's end (listing_positions.h), plain and filtered, planned under
// each kind of statistics a catalogue may hold: none reads an asset or
// location table through, nor searches a few-valued column per row; the
// pages after an end start where the index says (the end's time and rowid,
// or time and id), so their cost does not grow with the offset.
TEST_F(QueryPlansTest, ListingPagesAtAnyOffsetStartWhereTheirIndexSaysWhateverTheStatistics) {
  for (int i = 0; i < 12; ++i) add_asset_in("photo-" + std::to_string(i));
  // Enough trigrams that start with "o" that a one-letter pattern walks.
  add_asset_in("o" + std::string(600, 'o'));
  for (const qv::testing::PlannerStatistics kind : qv::testing::kEveryPlannerStatistics) {
    SCOPED_TRACE(qv::testing::describe(kind));
    ASSERT_NO_FATAL_FAILURE(qv::testing::load_planner_statistics(conn_, kind));
    StatementRecorder recorder;
    {
      auto reader = catalogue_.connect();
      ListingPositions positions;
      for (const std::optional<std::string>& pattern :
           {std::optional<std::string>(), std::optional<std::string>("%oto%"), std::optional<std::string>("%o%"),
            std::optional<std::string>("%h%")}) {
        for (std::int64_t offset = 0; offset < 12; offset += 5) {
          auto page = list_assets(reader, positions, 5, offset, pattern);
          ASSERT_TRUE(page.ok()) << page.error();
        }
      }
      EXPECT_EQ(positions.resumed_pages(), 8u);
    }
    // The statements read after an end, by a piece of their text, and the
    // index searches that start them there.
    const struct {
      std::string text;
      std::vector<std::string> searches;
    } starts[] = {
        {"a.rowid >= ?5",
         {"SEARCH a USING INDEX idx_assets_status_last_seen (status=? AND last_seen_at=? AND rowid>?)",
          "SEARCH a USING INDEX idx_assets_status_last_seen (status=? AND last_seen_at<?)"}},
        {"a.id >= ?3", {"SEARCH a USING INDEX assets_seen_order (last_seen_at=? AND id>?)"}},
        {"a.last_seen_at < ?2", {"SEARCH a USING INDEX assets_seen_order (last_seen_at<?)"}},
    };
    std::vector<bool> seen(std::size(starts), false);
    auto planned = catalogue_.connect();
    for (const std::string& sql : recorder.statements()) {
      for (const std::string& bad : per_row_searches(planned, sql)) ADD_FAILURE() << bad;
      const auto details = plan_details(planned, sql);
      for (const std::string& step : details) {
        // Only the walk from the start passes along an index of assets, and
        // it stops once the page is full.
        const bool walks_in_order = step == "SCAN a USING INDEX assets_seen_order";
        for (const char* table : {"SCAN a", "SCAN l", "SCAN t", "SCAN c"}) {
          const bool passes = step == table || step.rfind(std::string(table) + " ", 0) == 0;
          EXPECT_FALSE(passes && !walks_in_order) << step << " in: " << sql;
        }
      }
      // The pass of a deep jump merges its scans in their indexes' order.
      if (sql.find("ORDER BY asset_id") != std::string::npos) {
        for (const std::string& step : details) EXPECT_EQ(step.find("TEMP B-TREE"), std::string::npos) << sql;
      }
      for (std::size_t i = 0; i < std::size(starts); ++i) {
        if (sql.find(starts[i].text) == std::string::npos) continue;
        seen[i] = true;
        for (const std::string& search : starts[i].searches) {
          EXPECT_TRUE(plan_has(details, search)) << search << " in: " << sql;
        }
      }
    }
    for (std::size_t i = 0; i < std::size(starts); ++i) EXPECT_TRUE(seen[i]) << starts[i].text;
  }
}

// The keyword search's statements, for first pages and for pages read after
// the last one's end (a large score group walked along the keyword-index
// map, a small one sorted, and the fallback's substring walked in listing
// order), planned under each kind of statistics a catalogue may hold: none
// passes over a table of assets, locations or thumbnails, nor searches a
// few-valued column per row; the walks from an end start where the map's
// seen index says.
TEST_F(QueryPlansTest, KeywordPagesAtAnyDepthStartWhereTheirIndexSaysWhateverTheStatistics) {
  auto writer = SearchRowWriter::prepare(conn_);
  ASSERT_TRUE(writer.ok()) << writer.error();
  for (int i = 0; i < 40; ++i) {
    const std::string id = "room-" + std::to_string(i);
    // Most names score alike; every seventh has a word more.
    const std::string name = std::string(i % 7 == 0 ? "photo x" : "photo") + ".jpg";
    const std::string path = "/lib/Living Room/" + id + "/" + name;
    insert_asset(conn_, {.id = id, .file_name = name, .extension = "jpg",
                         .last_seen_at = "2024-01-0" + std::to_string(1 + i % 3) + " 00:00:00"});
    insert_location(conn_, id, "lib", path);
    ASSERT_TRUE(writer->refresh(id, name, path, "jpg").ok());
  }
  // Enough substring matches that the fallback walks rather than looking
  // its candidates up; with their keyword rows, enough index rows that a
  // jump near the end of "room" counts its groups one by one, while one
  // deep into "bedroom" counts them in one pass.
  for (int i = 0; i < 600; ++i) {
    const std::string id = "bedroom-" + std::to_string(i);
    add_asset_in(id);
    ASSERT_TRUE(writer->refresh(id, id + ".jpg", "/lib/" + id + ".jpg", "jpg").ok());
  }
  for (const qv::testing::PlannerStatistics kind : qv::testing::kEveryPlannerStatistics) {
    SCOPED_TRACE(qv::testing::describe(kind));
    ASSERT_NO_FATAL_FAILURE(qv::testing::load_planner_statistics(conn_, kind));
    StatementRecorder recorder;
    {
      auto reader = catalogue_.connect();
      ListingPositions positions;
      for (const char* query : {"room", "oom"}) {
        for (std::int64_t offset = 0; offset < 40; offset += 4) {
          auto page = search_assets_by_keyword(reader, positions, query, 4, offset);
          ASSERT_TRUE(page.ok()) << page.error();
          ASSERT_EQ(page->size(), 4u) << query << " at " << offset;
        }
      }
      EXPECT_EQ(positions.resumed_pages(), 18u);
      // Pages jumped to: the score group before it is counted.
      for (const auto& [query, offset] : {std::pair<const char*, std::int64_t>{"room", 36}, {"bedroom", 596}}) {
        ListingPositions fresh;
        auto jumped = search_assets_by_keyword(reader, fresh, query, 4, offset);
        ASSERT_TRUE(jumped.ok()) << jumped.error();
        ASSERT_EQ(jumped->size(), 4u) << query;
      }
    }
    const struct {
      std::string text;
      std::vector<std::string> searches;
    } starts[] = {
        {"asset_id = ?2 AND fts_rowid >= ?3", {"INDEX asset_search_rowids_seen (seen=? AND asset_id=? AND rowid>?)"}},
        {"asset_id > ?2 ORDER BY", {"INDEX asset_search_rowids_seen (seen=? AND asset_id>?)"}},
        {"seen < ?1 ORDER BY", {"INDEX asset_search_rowids_seen (seen<?)"}},
        {"m.seen < ?5", {}},
        {"SELECT COUNT(*) FROM json_each", {}},
        {"INDEXED BY idx_asset_locations_current_library_asset WHERE",
         {"INDEX idx_asset_locations_current_library_asset (is_current=? AND library_id=?)"}},
        {"WHERE status IN ('deleted', 'missing', 'removed')", {"INDEX idx_assets_status_last_seen (status=?)"}},
        {"INDEXED BY asset_search_rowids_asset ORDER BY asset_id", {}},
        {"a.id >= ?3", {"INDEX assets_seen_order (last_seen_at=? AND id>?)"}},
        {"a.last_seen_at < ?2", {"INDEX assets_seen_order (last_seen_at<?)"}},
    };
    std::vector<bool> seen(std::size(starts), false);
    auto planned = catalogue_.connect();
    for (const std::string& sql : recorder.statements()) {
      // Whether the map is in step: one row of the map and one of the
      // index's content table, each the last by rowid.
      if (sql.find("ORDER BY fts_rowid DESC LIMIT 1") != std::string::npos) continue;
      for (const std::string& bad : per_row_searches(planned, sql)) ADD_FAILURE() << bad;
      const auto details = plan_details(planned, sql);
      for (const std::string& step : details) {
        // Only the walks from the start pass along an index, and they stop
        // once the page is full; and the one pass of a deep jump over the
        // keyword-index map, narrowest first.
        const bool walks_in_order =
            step == "SCAN a USING INDEX assets_seen_order" ||
            step == "SCAN asset_search_rowids USING COVERING INDEX asset_search_rowids_seen" ||
            step == "SCAN asset_search_rowids USING COVERING INDEX asset_search_rowids_asset";
        for (const char* table : {"SCAN a", "SCAN l", "SCAN t", "SCAN m", "SCAN asset_search_rowids"}) {
          const bool passes = step == table || step.rfind(std::string(table) + " ", 0) == 0;
          EXPECT_FALSE(passes && !walks_in_order) << step << " in: " << sql;
        }
      }
      // The pass of a deep jump merges its scans in their indexes' order.
      if (sql.find("ORDER BY asset_id") != std::string::npos) {
        for (const std::string& step : details) EXPECT_EQ(step.find("TEMP B-TREE"), std::string::npos) << sql;
      }
      for (std::size_t i = 0; i < std::size(starts); ++i) {
        if (sql.find(starts[i].text) == std::string::npos) continue;
        seen[i] = true;
        for (const std::string& search : starts[i].searches) {
          const bool starts_there = std::any_of(details.begin(), details.end(), [&](const std::string& step) {
            return step.rfind("SEARCH ", 0) == 0 && step.find(search) != std::string::npos;
          });
          EXPECT_TRUE(starts_there) << search << " in: " << sql;
        }
      }
    }
    for (std::size_t i = 0; i < std::size(starts); ++i) EXPECT_TRUE(seen[i]) << starts[i].text;
  }
}

// The listing's order table (listing_order.h), read under each kind of
// statistics a catalogue may hold: each pass reads its one index from end to
// end in that index's own order (never a table, never a sort), the
// locations of each active library through the search of that library.
TEST_F(QueryPlansTest, TheListingsOrderTableReadsEachIndexOnceInItsOwnOrderWhateverTheStatistics) {
  for (int i = 0; i < 12; ++i) add_asset_in("photo-" + std::to_string(i));
  for (const qv::testing::PlannerStatistics kind : qv::testing::kEveryPlannerStatistics) {
    SCOPED_TRACE(qv::testing::describe(kind));
    ASSERT_NO_FATAL_FAILURE(qv::testing::load_planner_statistics(conn_, kind));
    StatementRecorder recorder;
    {
      auto reader = catalogue_.connect();
      auto order = PlainListingOrder::read(reader);
      ASSERT_TRUE(order.ok()) << order.error();
      ASSERT_TRUE(*order);
      auto listed = list_assets(conn_, -1, 0, std::nullopt);
      ASSERT_TRUE(listed.ok()) << listed.error();
      EXPECT_EQ((*order)->size(), listed->size());
    }
    const std::set<std::string> allowed = {
        "SCAN assets USING COVERING INDEX idx_assets_status_last_seen",
        "SCAN assets USING COVERING INDEX sqlite_autoindex_assets_1",
        "SEARCH asset_locations USING COVERING INDEX idx_asset_locations_current_library_asset"
        " (is_current=? AND library_id=?)",
    };
    auto planned = catalogue_.connect();
    int passes = 0;
    for (const std::string& sql : recorder.statements()) {
      // The libraries are a few rows; sqlite_master is the closing probe.
      if (sql.find("FROM libraries") != std::string::npos || sql.find("sqlite_master") != std::string::npos) continue;
      for (const std::string& step : plan_details(planned, sql)) {
        EXPECT_TRUE(allowed.contains(step)) << step << " in: " << sql;
        ++passes;
      }
    }
    EXPECT_EQ(passes, 3);
  }
}

// The statements behind the summary and the folder list, planned under each
// kind of statistics a catalogue may hold: each walks its index once in asset
// id order (the merge of asset_counts.h) or reads only failed rows through a
// status index; none passes over a table of assets, locations, thumbnails or
// vectors, nor searches a few-valued column once per row. Only the job rows
// are read through, once (no index holds the attempts).
TEST_F(QueryPlansTest, TheSummaryAndFolderCountsWalkEachIndexOnceWhateverTheStatistics) {
  for (const qv::testing::PlannerStatistics kind : qv::testing::kEveryPlannerStatistics) {
    SCOPED_TRACE(qv::testing::describe(kind));
    ASSERT_NO_FATAL_FAILURE(qv::testing::load_planner_statistics(conn_, kind));
    StatementRecorder recorder;
    {
      auto conn = catalogue_.connect();
      auto state = load_library_state(conn, "Balanced");
      ASSERT_TRUE(state.ok()) << state.error();
      EXPECT_EQ(state->indexing_summary.discovered, 4u);
      EXPECT_GT(state->indexing_summary.error_assets, 0u);
    }
    // The passes allowed: the job rows, the error items (few), the
    // libraries (a handful) and the schema.
    const std::vector<std::string> passes = {"SCAN index_jobs", "SCAN error_items", "SCAN e", "SCAN lib",
                                             "SCAN libraries", "SCAN sqlite_master"};
    auto planned = catalogue_.connect();
    for (const std::string& sql : recorder.statements()) {
      for (const std::string& bad : per_row_searches(planned, sql)) ADD_FAILURE() << bad;
      const bool merged_walk = sql.rfind("SELECT asset_id FROM", 0) == 0;
      for (const std::string& step : plan_details(planned, sql)) {
        if (step.rfind("SCAN ", 0) == 0) {
          const bool allowed = std::any_of(passes.begin(), passes.end(), [&](const std::string& pass) {
            return step == pass || step.rfind(pass + " ", 0) == 0;
          });
          EXPECT_TRUE(allowed) << step << " in: " << sql;
        }
        // The merge takes each walk's order from its index.
        EXPECT_FALSE(merged_walk && step.find("TEMP B-TREE") != std::string::npos) << step << " in: " << sql;
      }
    }
  }
}

// A plan can avoid per-row searches and still read a random page per asset:
// a walk in one order with look-ups that fetch table rows in another. With a
// page cache far smaller than the library, each count of the summary must
// read no more pages than the catalogue holds (each page about once); a
// random page per asset reads several times that. The same for the
// per-library counts of the library state.
TEST_F(QueryPlansTest, EachSummaryCountReadsTheCatalogueAboutOnceWithASmallPageCache) {
  constexpr int kAssets = 3000;
  // Asset ids in an order unrelated to the order of the rows, as hashed ids are.
  exec_ok(conn_, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(kAssets) + ")"
                     " INSERT INTO assets (id, file_name, file_size, first_seen_at, last_seen_at, status)"
                     " SELECT printf('scaled-%08x', (i * 2654435761) % 4294967296), 'f' || i || '.jpg', i,"
                     " '2024-01-01', '2024-01-01', 'discovered' FROM n;"
                     " INSERT INTO asset_locations (id, asset_id, library_id, path, first_seen_at, last_seen_at)"
                     "   SELECT 'location-' || rowid, id, CASE WHEN rowid % 2 THEN 'lib' ELSE 'lib2' END,"
                     "   '/lib/' || file_name, '2024-01-01', '2024-01-01' FROM assets WHERE id LIKE 'scaled-%';"
                     " INSERT INTO thumbnails (asset_id, thumb_path, status)"
                     "   SELECT asset_id, '/t/' || asset_id, 'ready' FROM asset_locations WHERE asset_id LIKE 'scaled-%'"
                     "   ORDER BY rowid DESC;"
                     " INSERT INTO embeddings (id, asset_id, vector_store_id, provider_id, model_profile_id,"
                     "   model_name, model_version, embedding_dim, modality, status, created_at)"
                     "   SELECT 'e-' || asset_id, asset_id, 'v', 'local_onnx', 'siglip2_base', 'm', 'v1', 4,"
                     "   'image', 'ready', '2024-01-01' FROM asset_locations WHERE asset_id LIKE 'scaled-%'"
                     "   ORDER BY rowid DESC;"
                     " INSERT INTO index_jobs (id, asset_id, job_type, model_profile_id, status, attempts,"
                     "   created_at, updated_at)"
                     "   SELECT 'job-' || asset_id, asset_id, 'embedding_image', 'siglip2_base', 'completed', 1,"
                     "   '2024-01-01', '2024-01-01' FROM asset_locations WHERE asset_id LIKE 'scaled-%';");
  StatementRecorder recorder;
  {
    auto conn = catalogue_.connect();
    auto summary = load_indexing_summary(conn, "Balanced");
    ASSERT_TRUE(summary.ok()) << summary.error();
    EXPECT_EQ(summary->discovered, kAssets + 4u);
    EXPECT_EQ(summary->indexed, static_cast<std::uint64_t>(kAssets));
    auto state = load_library_state(conn, "Balanced");
    ASSERT_TRUE(state.ok()) << state.error();
  }
  auto conn = catalogue_.connect();
  exec_ok(conn, "PRAGMA cache_size = 16");
  auto pages = count_rows(conn, "PRAGMA page_count");
  ASSERT_TRUE(pages.ok()) << pages.error();
  for (const std::string& sql : recorder.statements()) {
    int misses = 0, highest = 0;
    sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &highest, 1);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(conn.handle(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    int stepped = SQLITE_ROW;
    while (stepped == SQLITE_ROW) stepped = sqlite3_step(statement);
    sqlite3_finalize(statement);
    ASSERT_EQ(stepped, SQLITE_DONE) << sql;
    sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &highest, 1);
    EXPECT_LE(static_cast<std::uint64_t>(misses), *pages) << sql;
  }
}

// Every statement that a scan, a rescan, the watcher, the thumbnail stage
// and the embedding run repeat once per file, and those they run once per
// piece of files or per batch, keeps a linear plan whatever statistics the
// catalogue holds: none, those a one-file library's scan left, or those
// sampled from 100,000 assets. With the one-file statistics the scan's
// content look-up walked every asset for each new file (a 20,000-file
// library took 152 s to scan instead of 4.6 s).
TEST_F(QueryPlansTest, WhatTheIndexingRepeatsKeepsALinearPlanWhateverTheStatistics) {
  exec_ok(conn_, "UPDATE assets SET partial_hash = 'signature-' || id, extension = 'jpg'");
  const EmbeddingKey key{"asset-1", "siglip2_base", "v1", "image"};
  const CompletedEmbedding completed{"asset-1", "vector-1", "local_onnx", "siglip2_base", "model", "v1",
                                     "image",   "cpu",      4,            ReadSignature{"signature-asset-1"}};
  CompletedEmbedding replaced = completed;
  replaced.asset_id = "asset-2";
  replaced.read_signature = ReadSignature{"an older signature"};

  std::vector<std::string> per_piece;
  {
    StatementRecorder recorder;
    auto conn = catalogue_.connect();
    ASSERT_TRUE(prepare_library_scan(conn).ok());
    ASSERT_TRUE(begin_library_scan(conn, "lib").ok());
    ASSERT_TRUE(end_library_scan(conn, "lib").ok());
    ASSERT_TRUE(mark_unlocated_assets_missing(conn, "lib").ok());
    ASSERT_TRUE(clean_missing_assets(conn).ok());
    ASSERT_TRUE(list_assets_missing_thumbnail(conn, std::nullopt).ok());
    ASSERT_TRUE(list_assets_missing_embedding(conn, {"siglip2_base", "v1", "image", 10}).ok());
    for (const char* strategy : {"Balanced", "Small files first", "Materials first", "Recent projects first"}) {
      auto queued = queue_embedding_jobs(conn, {"siglip2_base", "v1", "image", strategy, 10, 3});
      ASSERT_TRUE(queued.ok()) << queued.error();
    }
    ASSERT_TRUE(requeue_stale_embedding_jobs(conn, 60).ok());
    ASSERT_TRUE(requeue_interrupted_embedding_jobs(conn).ok());
    ASSERT_TRUE(list_rescan_paths(conn, "lib", 32).ok());
    per_piece = recorder.statements();
  }
  ASSERT_GE(per_piece.size(), 12u);
  std::vector<std::string> per_file;
  {
    StatementRecorder recorder;
    auto conn = catalogue_.connect();
    auto lookups = AssetLookups::prepare(conn, "lib");
    ASSERT_TRUE(lookups.ok()) << lookups.error();
    auto search_rows = SearchRowWriter::prepare(conn);
    ASSERT_TRUE(search_rows.ok()) << search_rows.error();
    recorder.clear();
    std::optional<RecordedFile> recorded;
    auto at_path = lookups->location_row("/lib/asset-0.jpg", recorded);
    ASSERT_TRUE(at_path.ok() && at_path->has_value());
    auto by_content = lookups->by_content("signature-asset-3", "ASSET-3.jpg", "jpg");
    ASSERT_TRUE(by_content.ok() && by_content->has_value());
    EXPECT_EQ((*by_content)->asset_id, "asset-3");
    ASSERT_TRUE(search_rows->holds("asset-0", "asset-0.jpg", "/lib/asset-0.jpg", "jpg").ok());
    ASSERT_TRUE(search_rows->refresh("asset-0", "asset-0.jpg", "/lib/asset-0.jpg", "jpg").ok());
    ASSERT_TRUE(search_rows->refresh("asset-0", "renamed.jpg", "/lib/renamed.jpg", "jpg").ok());
    ASSERT_TRUE(read_asset_signature(conn, "asset-1").ok());
    const EmbeddingJobIdBounds bounds = embedding_job_id_bounds("asset-0");
    ASSERT_TRUE(execute(conn, kForgetAssetEmbeddingJobsSql, {"asset-0", bounds.after, bounds.before}).ok());
    ASSERT_TRUE(start_embedding_job(conn, key).ok());
    ASSERT_TRUE(fail_embedding_job(conn, key, "failed").ok());
    ASSERT_TRUE(record_embedding_error(conn, {key, "local_onnx", "model", "failed"}).ok());
    ASSERT_TRUE(store_embeddings(conn, {completed, replaced}).ok());
    ASSERT_TRUE(record_watch_event(conn, "lib", "/lib/new.jpg", "created", "pending").ok());
    ASSERT_TRUE(record_scan_error(conn, "lib", "/lib/folder", kReadErrorKind, "unreadable").ok());
    per_file = recorder.statements();
  }
  ASSERT_GE(per_file.size(), 12u);

  qv::testing::expect_linear_plans_under_every_statistics(catalogue_, per_file, per_piece, [](Connection& planned) {
    ASSERT_TRUE(make_seen_locations_table(planned).ok());
  });
}

// The statements of the triggers run once per row a scan writes, and SQLite
// refuses INDEXED BY in them: their plans rest on the statistics. They stay
// linear without statistics and with those of a large catalogue; those of a
// catalogue of a few rows, which made the keyword map's seen trigger pass
// over the whole map for every asset written, a scan drops before it writes
// (the next test).
TEST_F(QueryPlansTest, TheTriggersStatementsKeepALinearPlanWithTheStatisticsAScanWritesWith) {
  const std::vector<std::string> statements = qv::testing::trigger_statements(conn_);
  ASSERT_TRUE(qv::testing::any_holds(statements, "UPDATE asset_search_rowids SET seen = ? WHERE asset_id = ?"));
  const qv::testing::PlannerStatistics kinds[] = {qv::testing::PlannerStatistics::kNone,
                                                  qv::testing::PlannerStatistics::kSampledLarge};
  qv::testing::expect_linear_plans_under_every_statistics(catalogue_, statements, {}, {}, kinds);
}

// Statistics of a catalogue of a few rows, as older builds took after a
// one-file library's scan, are gone once the next scan has started, also for
// the scan's own connection, which had read them: the triggers fired by its
// writes plan as without statistics. Those of a large catalogue stay.
TEST_F(QueryPlansTest, AScanStartsWithoutStatisticsOfACatalogueOfAFewRows) {
  using qv::testing::PlannerStatistics;
  const struct {
    PlannerStatistics kind;
    std::string rows_after;
  } cases[] = {{PlannerStatistics::kSmallCatalogue, "none"},
               {PlannerStatistics::kSampledLarge, "45"},
               {PlannerStatistics::kNone, "none"}};
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(qv::testing::load_planner_statistics(conn_, c.kind));
    auto scan = catalogue_.connect();
    // Reading the triggers reads the schema, and with it the statistics.
    const std::vector<std::string> triggers = qv::testing::trigger_statements(scan);
    ASSERT_TRUE(prepare_library_scan(scan).ok());
    for (const std::string& sql : triggers) {
      for (const std::string& bad : per_row_searches(scan, sql, qv::testing::RunsPer::kFile)) {
        ADD_FAILURE() << qv::testing::describe(c.kind) << ", after the scan started: " << bad;
      }
    }
    const bool present = qv::testing::dump_rows(conn_, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_stat1'") ==
                         std::vector<std::string>{"1"};
    EXPECT_EQ(present ? qv::testing::dump_rows(conn_, "SELECT COUNT(*) FROM sqlite_stat1")[0] : "none", c.rows_after)
        << qv::testing::describe(c.kind);
  }
}

// The checker itself: the plan that took 31 s at 20,000 assets is caught.
TEST_F(QueryPlansTest, ThePerRowSearchOfCurrentLocationsIsCaught) {
  auto bad = per_row_searches(conn_,
      "SELECT COUNT(DISTINCT t.asset_id) FROM thumbnails t"
      " JOIN asset_locations l ON l.asset_id = t.asset_id AND l.is_current = 1"
      " JOIN libraries lib ON lib.id = l.library_id AND lib.status = 'active' WHERE t.status = 'ready'");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_NE(bad[0].find("(is_current=?)"), std::string::npos) << bad[0];
  EXPECT_TRUE(per_row_searches(conn_, "SELECT COUNT(*) FROM asset_locations WHERE is_current = 1").empty());
}

}  // namespace
}  // namespace qv::catalogue
