// The shape of the schema the four scripts make, the runner's rules, and the
// keyword-index back-fill.
#include "catalogue/schema/migrations.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "catalogue/query.h"
#include "catalogue_test_support.h"

namespace qv::catalogue {
namespace {

using qv::testing::dump_rows;
using qv::testing::exec_ok;
using qv::testing::FreshCatalogue;

// "name type notnull default pk" per column, from PRAGMA table_info.
std::vector<std::string> columns_of(Connection& conn, const std::string& table) {
  // The query builds one string per column, in declaration order through cid. COALESCE is needed
  // because joining a NULL default with || would make the whole string NULL, and "notnull" is
  // quoted because it is an SQL keyword. A NOT NULL integer column with default 1 outside the
  // primary key reads "is_current INTEGER NN 1 0". The table name is pasted into the SQL, so
  // callers must pass plain names without quotes.
  return dump_rows(conn, "SELECT name || ' ' || type || ' ' || (CASE WHEN \"notnull\" THEN 'NN' ELSE '-' END) || ' ' || "
                         "COALESCE(dflt_value, '-') || ' ' || pk FROM pragma_table_info('" + table + "') ORDER BY cid");
}

// Whole column lists are compared, so adding, dropping, renaming or reordering a column fails here
// just as a changed type or default does. The text keys read "-" for NOT NULL because SQLite does
// not imply NOT NULL for a TEXT PRIMARY KEY.
TEST(CatalogueSchemaTest, EveryTableHasExactlyTheColumnsTypesAndDefaultsOfTheSchema) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  const std::map<std::string, std::vector<std::string>> expected = {
      {"schema_migrations", {"version TEXT - - 1", "applied_at TEXT NN - 0"}},
      {"libraries", {"id TEXT - - 1", "name TEXT NN - 0", "root_path TEXT NN - 0", "status TEXT NN - 0",
                     "created_at TEXT NN - 0", "updated_at TEXT NN - 0"}},
      {"assets", {"id TEXT - - 1", "file_name TEXT NN - 0", "extension TEXT - - 0", "mime_type TEXT - - 0",
                  "file_size INTEGER - - 0", "width INTEGER - - 0", "height INTEGER - - 0",
                  "content_hash TEXT - - 0", "partial_hash TEXT - - 0", "perceptual_hash TEXT - - 0",
                  "created_at_fs TEXT - - 0", "modified_at_fs TEXT - - 0", "first_seen_at TEXT NN - 0",
                  "last_seen_at TEXT NN - 0", "status TEXT NN - 0"}},
      {"asset_locations", {"id TEXT - - 1", "asset_id TEXT NN - 0", "library_id TEXT NN - 0", "path TEXT NN - 0",
                           "is_current INTEGER NN 1 0", "first_seen_at TEXT NN - 0", "last_seen_at TEXT NN - 0"}},
      {"thumbnails", {"asset_id TEXT - - 1", "thumb_path TEXT NN - 0", "width INTEGER - - 0",
                      "height INTEGER - - 0", "status TEXT NN - 0", "generated_at TEXT - - 0", "error TEXT - - 0"}},
      {"model_providers", {"id TEXT - - 1", "provider_type TEXT NN - 0", "display_name TEXT NN - 0",
                           "status TEXT NN - 0", "config_json TEXT NN - 0", "created_at TEXT NN - 0",
                           "updated_at TEXT NN - 0"}},
      {"model_profiles", {"id TEXT - - 1", "provider_id TEXT NN - 0", "display_name TEXT NN - 0",
                          "model_name TEXT NN - 0", "model_version TEXT NN - 0", "embedding_dim INTEGER - - 0",
                          "modalities TEXT NN - 0", "license_summary TEXT - - 0", "is_downloaded INTEGER NN 0 0",
                          "is_builtin INTEGER NN 0 0", "status TEXT NN - 0", "config_json TEXT NN - 0",
                          "created_at TEXT NN - 0", "updated_at TEXT NN - 0"}},
      {"model_routes", {"scenario TEXT - - 1", "primary_profile_id TEXT NN - 0", "fallback_profile_id TEXT - - 0",
                        "enabled INTEGER NN 1 0", "config_json TEXT NN - 0", "updated_at TEXT NN - 0"}},
      {"embeddings", {"id TEXT - - 1", "asset_id TEXT NN - 0", "vector_store_id TEXT NN - 0",
                      "provider_id TEXT NN - 0", "model_profile_id TEXT NN - 0", "model_name TEXT NN - 0",
                      "model_version TEXT NN - 0", "embedding_dim INTEGER NN - 0", "modality TEXT NN - 0",
                      "runtime_provider TEXT - - 0", "status TEXT NN - 0", "created_at TEXT - - 0",
                      "error TEXT - - 0"}},
      {"index_jobs", {"id TEXT - - 1", "asset_id TEXT - - 0", "job_type TEXT NN - 0",
                      "model_profile_id TEXT - - 0", "priority REAL NN 0 0", "status TEXT NN - 0",
                      "attempts INTEGER NN 0 0", "error TEXT - - 0", "created_at TEXT NN - 0",
                      "updated_at TEXT NN - 0", "started_at TEXT - - 0", "finished_at TEXT - - 0"}},
      {"collections", {"id TEXT - - 1", "name TEXT NN - 0", "description TEXT - - 0", "created_at TEXT NN - 0",
                       "updated_at TEXT NN - 0"}},
      {"collection_assets", {"id TEXT - - 1", "collection_id TEXT NN - 0", "asset_id TEXT NN - 0",
                             "note TEXT - - 0", "sort_order INTEGER - 0 0", "created_at TEXT NN - 0"}},
      {"settings", {"key TEXT - - 1", "value TEXT NN - 0", "updated_at TEXT NN - 0"}},
      {"recent_searches", {"id TEXT - - 1", "query_text TEXT - - 0", "search_type TEXT NN - 0",
                           "reference_image_path TEXT - - 0", "result_count INTEGER NN 0 0",
                           "created_at TEXT NN - 0", "last_used_at TEXT NN - 0"}},
      {"recent_asset_views", {"asset_id TEXT - - 1", "source TEXT NN - 0", "viewed_at TEXT NN - 0"}},
      {"library_watch_events", {"id TEXT - - 1", "library_id TEXT NN - 0", "path TEXT NN - 0",
                                "event_kind TEXT NN - 0", "status TEXT NN - 0", "created_at TEXT NN - 0",
                                "processed_at TEXT - - 0", "error TEXT - - 0"}},
      {"error_items", {"id TEXT - - 1", "library_id TEXT - - 0", "asset_id TEXT - - 0", "path TEXT - - 0",
                       "stage TEXT NN - 0", "error_kind TEXT NN - 0", "message TEXT NN - 0", "status TEXT NN - 0",
                       "attempts INTEGER NN 0 0", "created_at TEXT NN - 0", "updated_at TEXT NN - 0"}},
  };
  // A std::map initializer silently drops a repeated key, so the count catches a table listed
  // twice by mistake.
  ASSERT_EQ(expected.size(), 17u);
  for (const auto& [table, columns] : expected) EXPECT_EQ(columns_of(conn, table), columns) << table;

  // Exactly these 17 ordinary tables beside the keyword index and its shadow tables.
  auto tables = dump_rows(conn,
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'asset_search%' "
      "AND name NOT LIKE 'sqlite_%' ORDER BY name");
  // The map iterates its keys in byte order, the same order ORDER BY name gives under SQLite's
  // default collation, so the two lists can be compared without sorting.
  std::vector<std::string> expected_names;
  for (const auto& entry : expected) expected_names.push_back(entry.first);
  EXPECT_EQ(tables, expected_names);
}

// Each index is rendered as its table and key columns, for example "index_jobs: status, priority
// DESC, created_at". Column order and direction are part of the text because both decide which
// filters and sorts an index can serve.
TEST(CatalogueSchemaTest, TheFifteenNamedIndexesCoverTheirColumnsInOrderAndDirection) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  const std::map<std::string, std::string> expected = {
      {"idx_asset_locations_path", "asset_locations: path"},
      {"idx_asset_locations_asset_id", "asset_locations: asset_id"},
      {"idx_model_profiles_provider", "model_profiles: provider_id"},
      {"idx_embeddings_asset_model", "embeddings: asset_id, model_profile_id, model_version"},
      {"idx_jobs_status_priority", "index_jobs: status, priority DESC, created_at"},
      {"idx_recent_searches_last_used", "recent_searches: last_used_at DESC"},
      {"idx_recent_asset_views_viewed", "recent_asset_views: viewed_at DESC"},
      {"idx_library_watch_events_status", "library_watch_events: status, created_at"},
      {"idx_error_items_status", "error_items: status, updated_at DESC"},
      {"idx_assets_status_last_seen", "assets: status, last_seen_at DESC"},
      {"idx_asset_locations_current_library_asset", "asset_locations: is_current, library_id, asset_id"},
      {"idx_asset_locations_asset_current", "asset_locations: asset_id, is_current"},
      {"idx_libraries_status", "libraries: status"},
      {"idx_thumbnails_ready_asset", "thumbnails: status, asset_id"},
      {"idx_embeddings_ready_asset_model", "embeddings: status, asset_id, model_profile_id, model_version"},
  };
  // The indexes SQLite creates by itself for primary keys are named sqlite_autoindex_..., so the
  // idx_ prefix keeps them out of the count.
  auto names = dump_rows(conn, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name");
  // Index names are unique in a schema, so 15 names that all occur among the 15 expected keys
  // prove the two sets equal; no separate check for a missing index is needed.
  ASSERT_EQ(names.size(), 15u);
  for (const auto& name : names) {
    // This has to stop the test for an unknown name, since expected.at(name) below would throw on
    // it.
    ASSERT_TRUE(expected.count(name)) << "unexpected index " << name;
    auto table = dump_rows(conn, "SELECT tbl_name FROM sqlite_master WHERE name = '" + name + "'");
    // index_xinfo is used because index_info does not report direction. It also lists the rowid
    // that SQLite appends to an index entry, with key = 0, and WHERE key drops that row.
    auto columns = dump_rows(conn, "SELECT name || (CASE WHEN \"desc\" THEN ' DESC' ELSE '' END) "
                                   "FROM pragma_index_xinfo('" + name + "') WHERE key ORDER BY seqno");
    std::string described = table.at(0) + ":";
    for (std::size_t i = 0; i < columns.size(); ++i) described += (i ? ", " : " ") + columns[i];
    EXPECT_EQ(described, expected.at(name));
  }
}

TEST(CatalogueSchemaTest, ForeignKeysReferenceExactlyTheirParents) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  auto keys = dump_rows(conn,
      "SELECT m.name || '.' || f.\"from\" || ' -> ' || f.\"table\" || '.' || f.\"to\" || ' ' || f.on_delete "
      "FROM sqlite_master m, pragma_foreign_key_list(m.name) f WHERE m.type = 'table' ORDER BY 1");
  // NO ACTION means that deleting a parent does not remove or clear its children: with enforcement
  // on, code must delete the referring rows first, or the delete fails.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "asset_locations.asset_id -> assets.id NO ACTION",
                      "asset_locations.library_id -> libraries.id NO ACTION",
                      "collection_assets.asset_id -> assets.id NO ACTION",
                      "collection_assets.collection_id -> collections.id NO ACTION",
                      "embeddings.asset_id -> assets.id NO ACTION",
                      "embeddings.model_profile_id -> model_profiles.id NO ACTION",
                      "embeddings.provider_id -> model_providers.id NO ACTION",
                      "error_items.asset_id -> assets.id NO ACTION",
                      "error_items.library_id -> libraries.id NO ACTION",
                      "index_jobs.asset_id -> assets.id NO ACTION",
                      "index_jobs.model_profile_id -> model_profiles.id NO ACTION",
                      "library_watch_events.library_id -> libraries.id NO ACTION",
                      "model_profiles.provider_id -> model_providers.id NO ACTION",
                      "model_routes.fallback_profile_id -> model_profiles.id NO ACTION",
                      "model_routes.primary_profile_id -> model_profiles.id NO ACTION",
                      "recent_asset_views.asset_id -> assets.id NO ACTION",
                      "thumbnails.asset_id -> assets.id NO ACTION",
                  }));
}

TEST(CatalogueSchemaTest, ForeignKeysRejectOrphansButAcceptNullReferences) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  // The row fills each NOT NULL column that has no default, so a missing reference is what stops
  // it. SQLite normally enforces foreign keys per connection and only when switched on, so this
  // also shows that the connection has them on.
  auto orphan = execute(conn,
      "INSERT INTO embeddings (id, asset_id, vector_store_id, provider_id, model_profile_id, model_name, "
      "model_version, embedding_dim, modality, status) "
      "VALUES ('e', 'no-asset', '', 'local_onnx', 'no-profile', 'm', 'v', 0, 'image', 'error')");
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");
  // A NULL in a child column is exempt from the foreign key check, which lets a job for a whole
  // library exist without an asset or a model profile. Priority and attempts are left out and take
  // their default of 0.
  auto scan_job = execute(conn,
      "INSERT INTO index_jobs (id, asset_id, job_type, model_profile_id, status, created_at, updated_at) "
      "VALUES ('scan-x', NULL, 'scan_library', NULL, 'queued', datetime('now'), datetime('now'))");
  EXPECT_TRUE(scan_job.ok()) << scan_job.error();
}

TEST(CatalogueSchemaTest, TheKeywordIndexIsAnFts5TableWithUnicode61AndAnUnindexedAssetId) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  // sqlite_master keeps the text of the CREATE statement, which is where the module and tokenizer
  // names can be read back.
  auto sql = query_value<std::string>(conn, "SELECT sql FROM sqlite_master WHERE name = 'asset_search'");
  ASSERT_TRUE(sql.ok()) << sql.error();
  EXPECT_NE(sql->find("fts5"), std::string::npos);
  EXPECT_NE(sql->find("unicode61"), std::string::npos);
  // The tokenizer splits "asset-1" at the hyphen into "asset" and "1", so a search for "asset"
  // would hit this row if the id column were indexed. In the counts below, value_or(9) turns a
  // failed query into a number that neither check accepts; falling back to 0 would let an error
  // pass as "no match".
  exec_ok(conn, "INSERT INTO asset_search (asset_id, file_name, path, tags) VALUES ('asset-1', 'Sofa.png', '/x/Sofa.png', 'png')");
  // The id is stored but not searchable; the name is.
  EXPECT_EQ(count_rows(conn, "SELECT COUNT(*) FROM asset_search WHERE asset_search MATCH 'asset'").value_or(9), 0u);
  // unicode61 folds case and splits at the dot and the slashes, so "sofa" finds "Sofa.png". The
  // word stands in both the name and the path, yet the row counts once.
  EXPECT_EQ(count_rows(conn, "SELECT COUNT(*) FROM asset_search WHERE asset_search MATCH 'sofa'").value_or(9), 1u);
}

TEST(CatalogueSchemaTest, ScriptsAreStoredWithCrlfLineEndsAndEndByRecordingTheirVersion) {
  const auto migrations = catalogue_migrations();
  ASSERT_EQ(migrations.size(), 4u);
  // The order matters as well as the names: position i of the list must hold version i, since
  // later scripts build on tables made by earlier ones.
  const char* versions[] = {"0001_initial", "0002_v1_operational_tables", "0003_query_performance_indexes",
                            "0004_asset_search_fts"};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& m = migrations[i];
    EXPECT_EQ(m.version, versions[i]);
    // Each LF is visited in turn and must follow a CR. The pos > 0 test comes first so that a
    // script starting with LF does not read before its first character.
    for (std::size_t pos = m.script.find('\n'); pos != std::string::npos; pos = m.script.find('\n', pos + 1)) {
      ASSERT_TRUE(pos > 0 && m.script[pos - 1] == '\r') << m.version << " has a bare LF at " << pos;
    }
    // The version is recorded by the script's own last statement, so a script that stops halfway
    // never marks itself as applied. OR IGNORE lets the script run again without a primary key
    // error.
    const std::string tail = "INSERT OR IGNORE INTO schema_migrations (version, applied_at)\r\nVALUES ('" +
                             m.version + "', datetime('now'));\r\n";
    EXPECT_EQ(m.script.substr(m.script.size() - tail.size()), tail) << m.version;
  }
}

// The fixture stops one script short so that rows already exist when the keyword script runs; with
// all four scripts applied to an empty catalogue, the back-fill would have nothing to copy. The
// tests run the held-back script themselves.
class BackfillTest : public ::testing::Test {
 protected:
  // The first three scripts, then catalogue rows, then the keyword script.
  void SetUp() override {
    auto opened = open_connection(dir_ / "b.sqlite3");
    ASSERT_TRUE(opened.ok()) << opened.error();
    conn_ = std::move(opened).value();
    auto migrations = catalogue_migrations();
    // back() returns a reference into the vector, so the script is copied out before pop_back
    // destroys that element.
    keyword_script_ = migrations.back();
    migrations.pop_back();
    ASSERT_TRUE(apply_migrations(conn_, migrations).ok());
    // Libraries and assets go in before the locations that refer to them. The asset ids name the
    // cases: two current locations, no extension, two hidden statuses, a location that is no
    // longer current, and a paused library.
    exec_ok(conn_,
            "INSERT INTO libraries VALUES ('lib-a', 'A', '/a', 'active', 'now', 'now'), "
            "                             ('lib-p', 'P', '/p', 'paused', 'now', 'now');"
            "INSERT INTO assets (id, file_name, extension, first_seen_at, last_seen_at, status) VALUES "
            "  ('twice', 'Sofa.JPG', 'JPG', 'now', 'now', 'discovered'),"
            "  ('no-ext', 'README', NULL, 'now', 'now', 'discovered'),"
            "  ('missing', 'm.png', 'png', 'now', 'now', 'missing'),"
            "  ('deleted', 'd.png', 'png', 'now', 'now', 'deleted'),"
            "  ('old-path', 'o.png', 'png', 'now', 'now', 'discovered'),"
            "  ('paused-lib', 'p.png', 'png', 'now', 'now', 'discovered');"
            "INSERT INTO asset_locations (id, asset_id, library_id, path, is_current, first_seen_at, last_seen_at) VALUES "
            "  ('l1', 'twice', 'lib-a', '/a/Sofa.JPG', 1, 'now', 'now'),"
            "  ('l2', 'twice', 'lib-a', '/a/copy/Sofa.JPG', 1, 'now', 'now'),"
            "  ('l3', 'no-ext', 'lib-a', '/a/README', 1, 'now', 'now'),"
            "  ('l4', 'missing', 'lib-a', '/a/m.png', 1, 'now', 'now'),"
            "  ('l5', 'deleted', 'lib-a', '/a/d.png', 1, 'now', 'now'),"
            "  ('l6', 'old-path', 'lib-a', '/a/o.png', 0, 'now', 'now'),"
            "  ('l7', 'paused-lib', 'lib-p', '/p/p.png', 1, 'now', 'now');");
  }

  // Members are destroyed in reverse order, so the connection goes before the directory that holds
  // its database file. Keep dir_ declared first.
  qv::testing::TempDir dir_;
  Connection conn_;
  CatalogueMigration keyword_script_;
};

TEST_F(BackfillTest, FillsOneRowPerCurrentLocationOfEveryVisibleAssetWithItsLowerCasedExtension) {
  ASSERT_TRUE(execute_batch(conn_, keyword_script_.script).ok());
  // "twice" has two current locations and gives two rows, with JPG lower-cased in tags while the
  // name keeps its case. "no-ext" has a NULL extension and gets empty tags rather than being
  // dropped. The other four assets are absent. Paths sort by byte, so "/a/Sofa.JPG" precedes
  // "/a/copy/Sofa.JPG".
  EXPECT_EQ(dump_rows(conn_, "SELECT asset_id, file_name, path, tags FROM asset_search ORDER BY path"),
            (std::vector<std::string>{"no-ext|README|/a/README|", "twice|Sofa.JPG|/a/Sofa.JPG|jpg",
                                      "twice|Sofa.JPG|/a/copy/Sofa.JPG|jpg"}));
}

TEST_F(BackfillTest, RunningTheScriptAgainOnlyAddsAssetsThatStillHaveNoRow) {
  ASSERT_TRUE(execute_batch(conn_, keyword_script_.script).ok());
  // Two changes between the runs: "paused-lib" becomes visible and has no row yet, while "twice"
  // gains a third location but already has rows.
  exec_ok(conn_,
          "UPDATE libraries SET status = 'active' WHERE id = 'lib-p';"
          "INSERT INTO asset_locations VALUES ('l8', 'twice', 'lib-a', '/a/third/Sofa.JPG', 1, 'now', 'now');");
  ASSERT_TRUE(execute_batch(conn_, keyword_script_.script).ok());
  // "paused-lib" is added, but "/a/third/Sofa.JPG" is not: the script skips an asset that has any
  // row at all, so it does not pick up new locations of assets already listed.
  EXPECT_EQ(dump_rows(conn_, "SELECT asset_id || ' ' || path FROM asset_search ORDER BY path"),
            (std::vector<std::string>{"no-ext /a/README", "twice /a/Sofa.JPG", "twice /a/copy/Sofa.JPG",
                                      "paused-lib /p/p.png"}));
  EXPECT_EQ(count_rows(conn_, "SELECT COUNT(*) FROM schema_migrations WHERE version = '0004_asset_search_fts'")
                .value_or(9), 1u);
}

TEST(MigrationRunnerTest, AFailingStatementKeepsTheEarlierOnesAndLeavesTheVersionUnrecorded) {
  qv::testing::TempDir dir;
  auto conn = open_connection(dir / "f.sqlite3");
  ASSERT_TRUE(conn.ok()) << conn.error();
  auto migrations = catalogue_migrations();
  // The first script is kept because it makes schema_migrations, which the runner's record of
  // versions depends on.
  migrations.resize(1);
  // The second statement fails on a table that does not exist, leaving one statement before it to
  // be kept and the version record after it to be never reached.
  migrations.push_back({"0002_broken",
                        "CREATE TABLE IF NOT EXISTS made_first (x);\r\n"
                        "INSERT INTO nowhere VALUES (1);\r\n"
                        "INSERT OR IGNORE INTO schema_migrations VALUES ('0002_broken', datetime('now'));\r\n"});
  auto applied = apply_migrations(*conn, migrations);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error(), "no such table: nowhere");
  // The table made before the failure is still there, so a script is not rolled back as a unit.
  // Its statements must therefore tolerate a second run, as IF NOT EXISTS does here.
  EXPECT_EQ(count_rows(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'made_first'").value_or(9), 1u);
  auto versions = list_applied_migrations(*conn);
  ASSERT_TRUE(versions.ok()) << versions.error();
  EXPECT_EQ(*versions, (std::vector<std::string>{"0001_initial"}));
  EXPECT_FALSE(migration_is_applied(*versions, "0002_broken"));
  // Versions are compared with case, so a differently cased name counts as not applied.
  EXPECT_FALSE(migration_is_applied(*versions, "0001_INITIAL"));
  EXPECT_TRUE(migration_is_applied(*versions, "0001_initial"));
}

}  // namespace
}  // namespace qv::catalogue
