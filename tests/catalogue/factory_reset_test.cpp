// The factory reset: what it empties and what it keeps.
#include "catalogue/factory_reset.h"

#include <gtest/gtest.h>

#include <string>

#include "catalogue/query.h"
#include "catalogue/scan_indexes.h"
#include "catalogue_test_support.h"

namespace qv::catalogue {
namespace {

using qv::testing::dump_rows;
using qv::testing::exec_ok;
using qv::testing::FreshCatalogue;

// The tests look only at row counts in these tables. A name added here also needs a row after
// fill_every_table has run, since the first test requires each count to start above zero.
const char* const kEmptiedTables[] = {"collection_assets", "collections", "recent_asset_views", "recent_searches",
                                      "error_items", "library_watch_events", "thumbnails", "embeddings",
                                      "index_jobs", "asset_search", "asset_locations", "assets", "libraries",
                                      "settings"};

// One row in every table the reset empties, linked the way the scan and
// history would link them.
void fill_every_table(Connection& conn) {
  // This goes first because the rows below refer to library-1 and asset-1 by id.
  qv::testing::insert_visible_asset(conn, "library-1", "asset-1", "/lib/a.jpg");
  // Most of these inserts give values by position, so a column added to one of those tables breaks
  // the statement until a value is added here. The collection comes before the collection_assets
  // row that names it.
  exec_ok(conn,
          "INSERT INTO collections VALUES ('c', 'Mood', NULL, 'now', 'now');"
          "INSERT INTO collection_assets VALUES ('ca', 'c', 'asset-1', NULL, 0, 'now');"
          "INSERT INTO recent_asset_views VALUES ('asset-1', 'grid', 'now');"
          "INSERT INTO recent_searches VALUES ('recent-search-1', 'sofa', 'text', NULL, 3, 'now', 'now');"
          "INSERT INTO error_items VALUES ('error-1', 'library-1', 'asset-1', '/lib/a.jpg', 'scan', 'io', 'm', "
          "  'open', 1, 'now', 'now');"
          "INSERT INTO library_watch_events VALUES ('watch-1', 'library-1', '/lib', 'modified', 'pending', 'now', "
          "  NULL, NULL);"
          "INSERT INTO thumbnails VALUES ('asset-1', '/t/asset-1.jpg', 256, 192, 'ready', 'now', NULL);"
          "INSERT INTO embeddings VALUES ('asset-1:siglip2_base:base-patch16-224:image', 'asset-1', 'v', "
          "  'local_onnx', 'siglip2_base', 'm', 'base-patch16-224', 768, 'image', 'cpu', 'ready', 'now', NULL);"
          "INSERT INTO index_jobs (id, asset_id, job_type, model_profile_id, status, created_at, updated_at) VALUES "
          "  ('embedding:asset-1:siglip2_base:base-patch16-224:image', 'asset-1', 'embedding_image', "
          "   'siglip2_base', 'completed', 'now', 'now');"
          "INSERT INTO asset_search VALUES ('asset-1', 'a.jpg', '/lib/a.jpg', 'jpg');");
}

// Takes a snapshot of what must survive, resets, then compares. The inner block closes the filling
// connection before the reset opens the file.
TEST(FactoryResetTest, EmptiesEveryUserTableAndKeepsSchemaMigrationsAndModelTables) {
  FreshCatalogue fresh;
  std::vector<std::string> kept_before;
  {
    auto conn = fresh.connect();
    fill_every_table(conn);
    for (const char* table : kEmptiedTables) {
      // Without a row to begin with, the zero counts after the reset would prove nothing. The
      // fallback value is chosen to fail: a count that cannot be read becomes 0 here and 9 in the
      // check for zero below.
      ASSERT_GT(count_rows(conn, std::string("SELECT COUNT(*) FROM ") + table).value_or(0), 0u) << table;
    }
    // The leading letters tell rows of different tables apart, and ORDER BY 1 fixes their order so
    // the two dumps can be compared. Including the timestamps catches a kept row that was deleted
    // and seeded again, and the sqlite_master names catch a dropped or added table or index.
    kept_before = dump_rows(conn,
        "SELECT 'm ' || version || applied_at FROM schema_migrations UNION ALL "
        "SELECT 'p ' || id || updated_at FROM model_providers UNION ALL "
        "SELECT 'f ' || id || updated_at FROM model_profiles UNION ALL "
        "SELECT 'r ' || scenario || updated_at FROM model_routes UNION ALL "
        "SELECT 's ' || name FROM sqlite_master ORDER BY 1");
  }

  auto reset = factory_reset_catalogue(fresh.sqlite_path());
  ASSERT_TRUE(reset.ok()) << reset.error();

  // This connection has to stay open until the log's size is read: SQLite normally removes the
  // -wal file when the last connection closes, and file_size throws for a missing file.
  auto conn = fresh.connect();
  for (const char* table : kEmptiedTables) {
    EXPECT_EQ(count_rows(conn, std::string("SELECT COUNT(*) FROM ") + table).value_or(9), 0u) << table;
  }
  EXPECT_EQ(dump_rows(conn,
                      "SELECT 'm ' || version || applied_at FROM schema_migrations UNION ALL "
                      "SELECT 'p ' || id || updated_at FROM model_providers UNION ALL "
                      "SELECT 'f ' || id || updated_at FROM model_profiles UNION ALL "
                      "SELECT 'r ' || scenario || updated_at FROM model_routes UNION ALL "
                      "SELECT 's ' || name FROM sqlite_master ORDER BY 1"),
            kept_before);
  // The checkpoint copied the log into the file and truncated it.
  EXPECT_EQ(std::filesystem::file_size(fresh.data_dir() / "zendrithai.sqlite3-wal"), 0u);
}

TEST(FactoryResetTest, EmptiesTheKeywordRowidMapWithTheIndexAndManagesWithoutIt) {
  // Without the side table (a catalogue no start-up or scan has prepared).
  {
    FreshCatalogue fresh;
    {
      auto conn = fresh.connect();
      fill_every_table(conn);
    }
    auto reset = factory_reset_catalogue(fresh.sqlite_path());
    ASSERT_TRUE(reset.ok()) << reset.error();
  }
  FreshCatalogue fresh;
  {
    auto conn = fresh.connect();
    fill_every_table(conn);
    // Runs after the rows are in, so the count of 1 below shows that the one existing asset_search
    // row has its entry in the map before the reset.
    ASSERT_TRUE(prepare_scan_indexes(conn).ok());
    ASSERT_EQ(count_rows(conn, "SELECT COUNT(*) FROM asset_search_rowids").value_or(0), 1u);
  }
  auto reset = factory_reset_catalogue(fresh.sqlite_path());
  ASSERT_TRUE(reset.ok()) << reset.error();
  auto conn = fresh.connect();
  EXPECT_EQ(count_rows(conn, "SELECT COUNT(*) FROM asset_search_rowids").value_or(9), 0u);
  EXPECT_EQ(count_rows(conn, "SELECT COUNT(*) FROM asset_search").value_or(9), 0u);
}

// In WAL mode a reader does not block the writer, but its snapshot can keep a checkpoint from
// finishing. The reset must still report success then.
TEST(FactoryResetTest, SucceedsWhileAnotherConnectionHoldsAReadTransaction) {
  FreshCatalogue fresh;
  {
    auto conn = fresh.connect();
    fill_every_table(conn);
  }
  auto reader = open_plain_connection(fresh.sqlite_path());
  ASSERT_TRUE(reader.ok());
  // BEGIN alone takes no snapshot in SQLite; the SELECT is what starts the read.
  exec_ok(*reader, "BEGIN; SELECT COUNT(*) FROM assets;");

  auto reset = factory_reset_catalogue(fresh.sqlite_path());
  ASSERT_TRUE(reset.ok()) << reset.error();
  exec_ok(*reader, "COMMIT");
  // Only after COMMIT does the reader leave its old snapshot, in which the asset still exists, and
  // see the emptied table.
  EXPECT_EQ(count_rows(*reader, "SELECT COUNT(*) FROM assets").value_or(9), 0u);
}

TEST(FactoryResetTest, AFailingDeleteRollsEverythingBack) {
  FreshCatalogue fresh;
  {
    auto conn = fresh.connect();
    fill_every_table(conn);
    // A row the reset does not know about keeps an asset referenced.
    exec_ok(conn,
            "CREATE TABLE pinned (asset_id TEXT REFERENCES assets(id));"
            "INSERT INTO pinned VALUES ('asset-1');");
  }
  auto reset = factory_reset_catalogue(fresh.sqlite_path());
  ASSERT_FALSE(reset.ok());
  EXPECT_EQ(reset.error(), "FOREIGN KEY constraint failed");
  auto conn = fresh.connect();
  // Checks the whole list, so a table emptied before the failing delete must have its rows back as
  // well.
  for (const char* table : kEmptiedTables) {
    EXPECT_GT(count_rows(conn, std::string("SELECT COUNT(*) FROM ") + table).value_or(0), 0u) << table;
  }
}

}  // namespace
}  // namespace qv::catalogue
