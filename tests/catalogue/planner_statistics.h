// The table statistics a catalogue may hold when SQLite plans a statement,
// for tests that check plans under each: none (every new catalogue), those
// taken from a catalogue of a few rows, and those sampled from a large one.
//
// A plan chosen well without statistics can turn quadratic with them: after
// a one-file library's scan PRAGMA optimize stored that every index of
// `assets` holds one row, and the next library's content look-up walked
// every asset for each new file. A test loads each kind in turn
// (load_planner_statistics) and plans its statements on a connection opened
// afterwards.
//
//   for (PlannerStatistics kind : kEveryPlannerStatistics) {
//     load_planner_statistics(conn, kind);
//     auto planned = catalogue.connect();
//     ... plan the statements on `planned`, naming describe(kind) ...
//   }
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "catalogue/connection.h"
#include "catalogue/query.h"
#include "catalogue/statement.h"

namespace qv::testing {

enum class PlannerStatistics { kNone, kSmallCatalogue, kSampledLarge };

inline constexpr PlannerStatistics kEveryPlannerStatistics[] = {
    PlannerStatistics::kNone, PlannerStatistics::kSmallCatalogue, PlannerStatistics::kSampledLarge};

inline const char* describe(PlannerStatistics kind) {
  switch (kind) {
    case PlannerStatistics::kNone:
      return "without statistics";
    case PlannerStatistics::kSmallCatalogue:
      return "with statistics of a one-file catalogue";
    case PlannerStatistics::kSampledLarge:
      return "with statistics sampled from 100,000 assets";
  }
  return "?";
}

// One row of sqlite_stat1; `index` is null for a table without indexes.
struct StatisticsRow {
  const char* table;
  const char* index;
  const char* stat;
};

// What PRAGMA optimize (analysis limit 1,000) stored once a library of one
// picture had been scanned, its thumbnail made and its embedding run: the
// scan's settle step analysed what it wrote, the embedding queue's close
// analysed the jobs. Read from sqlite_stat1 of a real catalogue after those
// steps.
inline constexpr StatisticsRow kSmallCatalogueStatistics[] = {
    {"asset_locations", "idx_asset_locations_asset_current", "1 1 1"},
    {"asset_locations", "idx_asset_locations_asset_id", "1 1"},
    {"asset_locations", "idx_asset_locations_current_library_asset", "1 1 1 1"},
    {"asset_locations", "idx_asset_locations_path", "1 1"},
    {"asset_locations", "sqlite_autoindex_asset_locations_1", "1 1"},
    {"asset_search_rowids", "asset_search_rowids_asset", "1 1"},
    {"asset_search_rowids", "asset_search_rowids_seen", "1 1 1"},
    {"assets", "assets_content_lookup", "1 1 1 1"},
    {"assets", "assets_seen_order", "1 1 1"},
    {"assets", "idx_assets_status_last_seen", "1 1 1"},
    {"assets", "sqlite_autoindex_assets_1", "1 1"},
    {"index_jobs", "idx_jobs_status_priority", "1 1 1 1"},
    {"index_jobs", "sqlite_autoindex_index_jobs_1", "1 1"},
    {"libraries", "idx_libraries_status", "1 1"},
    {"libraries", "sqlite_autoindex_libraries_1", "1 1"},
};

// ANALYZE with an analysis limit of 1,000 (as the application samples) on a
// catalogue of two scanned libraries of 50,000 files each, with a thumbnail
// for 95% of the assets, an embedding and a completed job for 90%, queued
// and failed jobs for the rest, 200 error items and 2,000 watch events.
// Sampling makes a status or is_current value "hold a thousand rows" and the
// row counts of indexes differ.
inline constexpr StatisticsRow kSampledLargeStatistics[] = {
    {"asset_locations", "idx_asset_locations_asset_current", "100233 1 1"},
    {"asset_locations", "idx_asset_locations_asset_id", "98686 1"},
    {"asset_locations", "idx_asset_locations_current_library_asset", "100672 1001 1001 1"},
    {"asset_locations", "idx_asset_locations_path", "151164 1"},
    {"asset_locations", "sqlite_autoindex_asset_locations_1", "91584 1"},
    {"asset_name_trigrams_config", "asset_name_trigrams_config", "1 1"},
    {"asset_name_trigrams_content", nullptr, "100000"},
    {"asset_name_trigrams_data", nullptr, "1211"},
    {"asset_name_trigrams_docsize", nullptr, "100000"},
    {"asset_name_trigrams_idx", "asset_name_trigrams_idx", "873 88 1"},
    {"asset_search_config", "asset_search_config", "1 1"},
    {"asset_search_content", nullptr, "100000"},
    {"asset_search_data", nullptr, "2279"},
    {"asset_search_docsize", nullptr, "100000"},
    {"asset_search_idx", "asset_search_idx", "722 66 1"},
    {"asset_search_rowids", "asset_search_rowids_asset", "98686 1"},
    {"asset_search_rowids", "asset_search_rowids_seen", "176222 501 1"},
    {"assets", "assets_content_lookup", "116928 1 1 1"},
    {"assets", "assets_seen_order", "176222 501 1"},
    {"assets", "idx_assets_status_last_seen", "160797 1001 501"},
    {"assets", "sqlite_autoindex_assets_1", "98686 1"},
    {"embeddings", "idx_embeddings_asset_model", "88608 1 1 1"},
    {"embeddings", "idx_embeddings_ready_asset_model", "86940 1001 1 1 1"},
    {"embeddings", "sqlite_autoindex_embeddings_1", "82840 1"},
    {"error_items", "idx_error_items_status", "200 200 200"},
    {"error_items", "sqlite_autoindex_error_items_1", "200 1"},
    {"index_jobs", "idx_jobs_status_priority", "91762 667 667 667"},
    {"index_jobs", "sqlite_autoindex_index_jobs_1", "98368 1"},
    {"libraries", "idx_libraries_status", "2 2"},
    {"libraries", "sqlite_autoindex_libraries_1", "2 1"},
    {"library_watch_events", "idx_library_watch_events_status", "1881 1001 1001"},
    {"library_watch_events", "sqlite_autoindex_library_watch_events_1", "2060 1"},
    {"location_path_trigrams_config", "location_path_trigrams_config", "1 1"},
    {"location_path_trigrams_content", nullptr, "100000"},
    {"location_path_trigrams_data", nullptr, "5130"},
    {"location_path_trigrams_docsize", nullptr, "100000"},
    {"location_path_trigrams_idx", "location_path_trigrams_idx", "1981 201 1"},
    {"model_profiles", "idx_model_profiles_provider", "7 4"},
    {"model_profiles", "sqlite_autoindex_model_profiles_1", "7 1"},
    {"model_providers", "sqlite_autoindex_model_providers_1", "2 1"},
    {"model_routes", "sqlite_autoindex_model_routes_1", "6 1"},
    {"schema_migrations", "sqlite_autoindex_schema_migrations_1", "4 1"},
    {"settings", "sqlite_autoindex_settings_1", "2 1"},
    {"thumbnails", "idx_thumbnails_ready_asset", "93000 501 1"},
    {"thumbnails", "sqlite_autoindex_thumbnails_1", "92008 1"},
};

// The sqlite_stat1 rows of `kind` (none for kNone).
inline std::span<const StatisticsRow> statistics_rows(PlannerStatistics kind) {
  switch (kind) {
    case PlannerStatistics::kNone:
      return {};
    case PlannerStatistics::kSmallCatalogue:
      return kSmallCatalogueStatistics;
    case PlannerStatistics::kSampledLarge:
      return kSampledLargeStatistics;
  }
  return {};
}

// Replaces the statistics of `conn`'s catalogue with `kind`'s rows (kNone
// drops the statistics table, as a new catalogue has none). Connections
// opened afterwards plan with them. Fails the test on error.
inline void load_planner_statistics(catalogue::Connection& conn, PlannerStatistics kind) {
  auto run = [&](const std::string& sql, catalogue::Params params = {}) {
    auto done = catalogue::execute(conn, sql, params);
    ASSERT_TRUE(done.ok()) << sql << ": " << done.error();
  };
  if (kind == PlannerStatistics::kNone) {
    ASSERT_NO_FATAL_FAILURE(run("DROP TABLE IF EXISTS sqlite_stat1"));
    return;
  }
  // Analysing the schema table makes the statistics table without sampling
  // anything; analysing it again makes SQLite read the rows written.
  ASSERT_NO_FATAL_FAILURE(run("ANALYZE sqlite_schema"));
  ASSERT_NO_FATAL_FAILURE(run("DELETE FROM sqlite_stat1"));
  for (const StatisticsRow& row : statistics_rows(kind)) {
    ASSERT_NO_FATAL_FAILURE(run("INSERT INTO sqlite_stat1 (tbl, idx, stat) VALUES (?1, ?2, ?3)",
                                {row.table, row.index ? catalogue::SqlValue(row.index) : catalogue::SqlValue(),
                                 row.stat}));
  }
  ASSERT_NO_FATAL_FAILURE(run("ANALYZE sqlite_schema"));
}

}  // namespace qv::testing
