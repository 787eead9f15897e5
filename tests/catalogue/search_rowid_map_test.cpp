// The keyword-index map (asset_search_rowids, scan_indexes.h) stays an exact
// copy of every keyword row's asset id and its asset's last_seen_at through
// every writer of the catalogue, is made again for a catalogue whose map is
// older or missing, and is not trusted once rows are written past it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "catalogue/factory_reset.h"
#include "catalogue/library_purge.h"
#include "catalogue/library_relocation.h"
#include "catalogue/query.h"
#include "catalogue/scan_bookkeeping.h"
#include "catalogue/scan_indexes.h"
#include "catalogue/search_rows.h"
#include "catalogue_test_support.h"

namespace qv::catalogue {
namespace {

using qv::testing::dump_rows;
using qv::testing::exec_ok;
using qv::testing::FreshCatalogue;

// Keyword rows whose entry is missing or differs (asset id, or `seen` against
// the last_seen_at of the asset, when there is one: the entry of a row whose
// asset is gone joins nothing and may keep any `seen`), then entries left
// without a row.
std::vector<std::string> map_differences(Connection& conn) {
  std::vector<std::string> out = dump_rows(conn,
      "SELECT 'row ' || s.rowid || ' ' || s.asset_id || ': ' || COALESCE(m.asset_id, 'no entry') || ' '"
      " || COALESCE(m.seen, 'NULL') || ' vs ' || COALESCE(a.last_seen_at, 'NULL')"
      " FROM asset_search s LEFT JOIN asset_search_rowids m ON m.fts_rowid = s.rowid"
      " LEFT JOIN assets a ON a.id = s.asset_id"
      " WHERE m.fts_rowid IS NULL OR m.asset_id IS NOT s.asset_id"
      " OR (a.id IS NOT NULL AND m.seen IS NOT a.last_seen_at)");
  for (auto& extra : dump_rows(conn,
           "SELECT 'entry ' || fts_rowid || ' without a row' FROM asset_search_rowids m"
           " WHERE NOT EXISTS (SELECT 1 FROM asset_search s WHERE s.rowid = m.fts_rowid)")) {
    out.push_back(extra);
  }
  return out;
}

// An asset seen by a scan of library `library`: its asset and location rows,
// then its keyword row through the scan's writer.
void scan_file(Connection& conn, const std::string& library, const std::string& id, const std::string& path,
               const std::string& seen) {
  ASSERT_TRUE(execute(conn,
      "INSERT INTO assets (id, file_name, extension, first_seen_at, last_seen_at, status)"
      " VALUES (?1, ?2, 'jpg', ?3, ?3, 'discovered')"
      " ON CONFLICT(id) DO UPDATE SET last_seen_at = excluded.last_seen_at, status = 'discovered'",
      {id, id + ".jpg", seen}).ok());
  ASSERT_TRUE(execute(conn,
      "INSERT INTO asset_locations (id, asset_id, library_id, path, is_current, first_seen_at, last_seen_at)"
      " VALUES (?1, ?2, ?3, ?4, 1, ?5, ?5)"
      " ON CONFLICT(id) DO UPDATE SET path = excluded.path, is_current = 1, last_seen_at = excluded.last_seen_at",
      {"loc-" + id, id, library, path, seen}).ok());
  ASSERT_TRUE(refresh_search_row(conn, id, id + ".jpg", path, "jpg").ok());
}

TEST(SearchRowidMap, StaysExactThroughEveryWriterOfKeywordRowsAndLastSeenTimes) {
  FreshCatalogue fresh;
  Connection conn = fresh.connect();
  const std::string moved_root = (fresh.dir() / "moved").string();
  std::filesystem::create_directories(moved_root);
  qv::testing::insert_library(conn, {.id = "L", .root_path = "/L"});
  qv::testing::insert_library(conn, {.id = "M", .root_path = "/M"});
  ASSERT_TRUE(prepare_scan_indexes(conn).ok());

  struct Step {
    const char* what;
    std::function<void()> run;
    bool rows_left;  // keyword rows remain afterwards
  };
  const std::vector<Step> steps = {
      {"first scan",
       [&] {
         for (const char* id : {"a", "b", "c"}) scan_file(conn, "L", id, std::string("/L/") + id + ".jpg", "2024-01-01");
         scan_file(conn, "M", "m", "/M/m.jpg", "2024-01-02");
       },
       true},
      {"rescan: the same files seen later",
       [&] {
         scan_file(conn, "L", "a", "/L/a.jpg", "2024-02-01");
         scan_file(conn, "L", "b", "/L/sub/b.jpg", "2024-02-01");
       },
       true},
      {"last_seen_at changed without a keyword row written",
       [&] { exec_ok(conn, "UPDATE assets SET last_seen_at = '2024-03-01' WHERE id = 'c'"); }, true},
      {"a file gone: marked missing by the scan's bookkeeping",
       [&] {
         ASSERT_TRUE(begin_library_scan(conn, "L").ok());
         scan_file(conn, "L", "a", "/L/a.jpg", "2024-04-01");
         scan_file(conn, "L", "b", "/L/sub/b.jpg", "2024-04-01");
         ASSERT_TRUE(mark_unlocated_assets_missing(conn, "L").ok());
       },
       true},
      {"library relocated", [&] { ASSERT_TRUE(relocate_library(conn, "L", moved_root).ok()); }, true},
      {"library removed", [&] { ASSERT_TRUE(remove_library(conn, "M").ok()); }, true},
      {"asset row deleted, then inserted again",
       [&] {
         exec_ok(conn, "DELETE FROM asset_locations WHERE asset_id = 'b'");
         exec_ok(conn, "DELETE FROM assets WHERE id = 'b'");
         qv::testing::insert_asset(conn, {.id = "b", .file_name = "b.jpg", .last_seen_at = "2024-05-01"});
       },
       true},
      {"asset id changed away and back",
       [&] {
         exec_ok(conn, "UPDATE assets SET id = 'b2' WHERE id = 'b'");
         exec_ok(conn, "UPDATE assets SET id = 'b', last_seen_at = '2024-06-01' WHERE id = 'b2'");
       },
       true},
      {"factory reset", [&] { ASSERT_TRUE(factory_reset_catalogue(conn).ok()); }, false},
      {"first scan after the reset",
       [&] {
         qv::testing::insert_library(conn, {.id = "L", .root_path = "/L"});
         scan_file(conn, "L", "z", "/L/z.jpg", "2024-07-01");
       },
       true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(map_differences(conn), std::vector<std::string>{});
    EXPECT_EQ(count_rows(conn, "SELECT COUNT(*) FROM asset_search").value_or(0) > 0, step.rows_left);
    auto in_step = search_rowids_in_step(conn);
    ASSERT_TRUE(in_step.ok()) << in_step.error();
    // An empty index has no last row to compare: nothing to order either.
    EXPECT_EQ(*in_step, step.rows_left);
  }
}

TEST(SearchRowidMap, AMapWithoutSeenOrWithStaleEntriesIsMadeAgainAtStartUp) {
  FreshCatalogue fresh;
  Connection conn = fresh.connect();
  // Rows as the schema's back-fill leaves them (two for one asset), under
  // the map of an older build: no `seen`, one stale entry, one missing.
  qv::testing::insert_asset(conn, {.id = "a", .file_name = "a.jpg", .last_seen_at = "2024-01-05"});
  qv::testing::insert_asset(conn, {.id = "b", .file_name = "b.jpg", .last_seen_at = "2024-01-06"});
  exec_ok(conn, "DROP TABLE IF EXISTS asset_search_rowids");
  exec_ok(conn, "CREATE TABLE asset_search_rowids (fts_rowid INTEGER PRIMARY KEY, asset_id TEXT NOT NULL)");
  qv::testing::insert_search_row(conn, "a", "a.jpg", "/L/one/a.jpg", "jpg");
  qv::testing::insert_search_row(conn, "a", "a.jpg", "/L/two/a.jpg", "jpg");
  qv::testing::insert_search_row(conn, "b", "b.jpg", "/L/b.jpg", "jpg");
  exec_ok(conn, "INSERT INTO asset_search_rowids VALUES (1, 'a'), (2, 'gone')");
  EXPECT_FALSE(search_rowids_in_step(conn).value_or(true));

  ASSERT_TRUE(prepare_scan_indexes(conn).ok());
  EXPECT_EQ(map_differences(conn), std::vector<std::string>{});
  EXPECT_EQ(dump_rows(conn, "SELECT fts_rowid, asset_id, seen FROM asset_search_rowids ORDER BY fts_rowid"),
            (std::vector<std::string>{"1|a|2024-01-05", "2|a|2024-01-05", "3|b|2024-01-06"}));
  EXPECT_TRUE(search_rowids_in_step(conn).value_or(false));

  // A catalogue that never had the map gets it the same way.
  exec_ok(conn, "DROP TABLE asset_search_rowids");
  ASSERT_TRUE(prepare_scan_indexes(conn).ok());
  EXPECT_EQ(map_differences(conn), std::vector<std::string>{});
  EXPECT_TRUE(search_rowids_in_step(conn).value_or(false));
}

TEST(SearchRowidMap, RowsWrittenPastTheMapMakeItUntrustedUntilItIsListedAgain) {
  FreshCatalogue fresh;
  Connection conn = fresh.connect();
  qv::testing::insert_library(conn, {.id = "L", .root_path = "/L"});
  ASSERT_TRUE(prepare_scan_indexes(conn).ok());
  scan_file(conn, "L", "a", "/L/a.jpg", "2024-01-01");
  ASSERT_TRUE(search_rowids_in_step(conn).value_or(false));

  qv::testing::insert_asset(conn, {.id = "raw", .file_name = "raw.jpg"});
  qv::testing::insert_search_row(conn, "raw", "raw.jpg", "/L/raw.jpg", "jpg");
  EXPECT_FALSE(search_rowids_in_step(conn).value_or(true));

  ASSERT_TRUE(resync_search_rowids(conn).ok());
  EXPECT_EQ(map_differences(conn), std::vector<std::string>{});
  EXPECT_TRUE(search_rowids_in_step(conn).value_or(false));

  // The last entry naming another asset than the last row is caught too.
  exec_ok(conn, "UPDATE asset_search_rowids SET asset_id = 'a' WHERE asset_id = 'raw'");
  EXPECT_FALSE(search_rowids_in_step(conn).value_or(true));
}

// A rescan sees every file again and writes its texts again: where they did
// not change, the keyword row stays as it is (same rowid, nothing written)
// and neither trigram table is touched; a changed path replaces the row.
TEST(SearchRowidMap, AnUnchangedFileSeenAgainRewritesNoKeywordOrTrigramRow) {
  FreshCatalogue fresh;
  Connection conn = fresh.connect();
  qv::testing::insert_library(conn, {.id = "L", .root_path = "/L"});
  ASSERT_TRUE(prepare_scan_indexes(conn).ok());
  scan_file(conn, "L", "a", "/L/a.jpg", "2024-01-01");
  const auto row_of_a = [&] {
    return dump_rows(conn, "SELECT rowid || ' ' || path FROM asset_search WHERE asset_id = 'a'");
  };
  const auto before = row_of_a();
  ASSERT_EQ(before.size(), 1u);

  auto writes = [&](const std::string& sql) {
    const auto start = sqlite3_total_changes64(conn.handle());
    exec_ok(conn, sql);
    return sqlite3_total_changes64(conn.handle()) - start;
  };
  // The scan's upserts set the texts on every file they see; only the row
  // itself may change then (its triggers write nothing).
  EXPECT_EQ(writes("UPDATE assets SET file_name = file_name WHERE id = 'a'"), 1);
  EXPECT_EQ(writes("UPDATE asset_locations SET path = path WHERE asset_id = 'a'"), 1);
  EXPECT_GT(writes("UPDATE assets SET file_name = 'a2.jpg' WHERE id = 'a'"), 1);
  EXPECT_GT(writes("UPDATE assets SET file_name = 'a.jpg' WHERE id = 'a'"), 1);

  const auto start = sqlite3_total_changes64(conn.handle());
  ASSERT_TRUE(refresh_search_row(conn, "a", "a.jpg", "/L/a.jpg", "jpg").ok());
  EXPECT_EQ(sqlite3_total_changes64(conn.handle()) - start, 0);
  EXPECT_EQ(row_of_a(), before);

  ASSERT_TRUE(refresh_search_row(conn, "a", "a.jpg", "/L/sub/a.jpg", "jpg").ok());
  const auto after = row_of_a();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after, before);
  EXPECT_NE(after[0].find("/L/sub/a.jpg"), std::string::npos);
  EXPECT_TRUE(map_differences(conn).empty());
}

}  // namespace
}  // namespace qv::catalogue
