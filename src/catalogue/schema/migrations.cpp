// The schema scripts and their runner; see migrations.h for the invariants.
#include "catalogue/schema/migrations.h"

#include "catalogue/query.h"

namespace qv::catalogue {
namespace {

// Holds the catalogue schema as SQL scripts and runs those a catalogue has not recorded yet.
// catalogue_migrations pairs each script with its version, and apply_migrations walks the list it
// is given in order. The scripts write their own row to schema_migrations as their last statement,
// so the runner only reads that table. A version therefore stands twice, in the list and in the
// script's INSERT, and the two must match: otherwise the script would run again on each call. The
// initial script has to come first, because it makes the version table and the tables the later
// ones build on.
constexpr std::string_view kInitialVersion = "0001_initial";

constexpr std::string_view kInitial = R"sql(
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS schema_migrations (
  version TEXT PRIMARY KEY,
  applied_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS libraries (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  root_path TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS assets (
  id TEXT PRIMARY KEY,
  file_name TEXT NOT NULL,
  extension TEXT,
  mime_type TEXT,
  file_size INTEGER,
  width INTEGER,
  height INTEGER,
  content_hash TEXT,
  partial_hash TEXT,
  perceptual_hash TEXT,
  created_at_fs TEXT,
  modified_at_fs TEXT,
  first_seen_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  status TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS asset_locations (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES assets(id),
  library_id TEXT NOT NULL REFERENCES libraries(id),
  path TEXT NOT NULL,
  is_current INTEGER NOT NULL DEFAULT 1,
  first_seen_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_asset_locations_path ON asset_locations(path);
CREATE INDEX IF NOT EXISTS idx_asset_locations_asset_id ON asset_locations(asset_id);

CREATE TABLE IF NOT EXISTS thumbnails (
  asset_id TEXT PRIMARY KEY REFERENCES assets(id),
  thumb_path TEXT NOT NULL,
  width INTEGER,
  height INTEGER,
  status TEXT NOT NULL,
  generated_at TEXT,
  error TEXT
);

CREATE TABLE IF NOT EXISTS model_providers (
  id TEXT PRIMARY KEY,
  provider_type TEXT NOT NULL,
  display_name TEXT NOT NULL,
  status TEXT NOT NULL,
  config_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS model_profiles (
  id TEXT PRIMARY KEY,
  provider_id TEXT NOT NULL REFERENCES model_providers(id),
  display_name TEXT NOT NULL,
  model_name TEXT NOT NULL,
  model_version TEXT NOT NULL,
  embedding_dim INTEGER,
  modalities TEXT NOT NULL,
  license_summary TEXT,
  is_downloaded INTEGER NOT NULL DEFAULT 0,
  is_builtin INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  config_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_model_profiles_provider ON model_profiles(provider_id);

CREATE TABLE IF NOT EXISTS model_routes (
  scenario TEXT PRIMARY KEY,
  primary_profile_id TEXT NOT NULL REFERENCES model_profiles(id),
  fallback_profile_id TEXT REFERENCES model_profiles(id),
  enabled INTEGER NOT NULL DEFAULT 1,
  config_json TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS embeddings (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES assets(id),
  vector_store_id TEXT NOT NULL,
  provider_id TEXT NOT NULL REFERENCES model_providers(id),
  model_profile_id TEXT NOT NULL REFERENCES model_profiles(id),
  model_name TEXT NOT NULL,
  model_version TEXT NOT NULL,
  embedding_dim INTEGER NOT NULL,
  modality TEXT NOT NULL,
  runtime_provider TEXT,
  status TEXT NOT NULL,
  created_at TEXT,
  error TEXT
);

CREATE INDEX IF NOT EXISTS idx_embeddings_asset_model
  ON embeddings(asset_id, model_profile_id, model_version);

CREATE TABLE IF NOT EXISTS index_jobs (
  id TEXT PRIMARY KEY,
  asset_id TEXT REFERENCES assets(id),
  job_type TEXT NOT NULL,
  model_profile_id TEXT REFERENCES model_profiles(id),
  priority REAL NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  started_at TEXT,
  finished_at TEXT
);

CREATE INDEX IF NOT EXISTS idx_jobs_status_priority
  ON index_jobs(status, priority DESC, created_at ASC);

CREATE TABLE IF NOT EXISTS collections (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS collection_assets (
  id TEXT PRIMARY KEY,
  collection_id TEXT NOT NULL REFERENCES collections(id),
  asset_id TEXT NOT NULL REFERENCES assets(id),
  note TEXT,
  sort_order INTEGER DEFAULT 0,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

INSERT OR IGNORE INTO schema_migrations (version, applied_at)
VALUES ('0001_initial', datetime('now'));
)sql";

// recent_asset_views is keyed by the asset itself, so an asset has at most one row and a repeated
// view must update or replace it. In error_items both library_id and asset_id may be NULL, so an
// error can be stored before any asset exists for its path.
constexpr std::string_view kOperationalTables = R"sql(
CREATE TABLE IF NOT EXISTS recent_searches (
  id TEXT PRIMARY KEY,
  query_text TEXT,
  search_type TEXT NOT NULL,
  reference_image_path TEXT,
  result_count INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  last_used_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_recent_searches_last_used
  ON recent_searches(last_used_at DESC);

CREATE TABLE IF NOT EXISTS recent_asset_views (
  asset_id TEXT PRIMARY KEY REFERENCES assets(id),
  source TEXT NOT NULL,
  viewed_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_recent_asset_views_viewed
  ON recent_asset_views(viewed_at DESC);

CREATE TABLE IF NOT EXISTS library_watch_events (
  id TEXT PRIMARY KEY,
  library_id TEXT NOT NULL REFERENCES libraries(id),
  path TEXT NOT NULL,
  event_kind TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL,
  processed_at TEXT,
  error TEXT
);

CREATE INDEX IF NOT EXISTS idx_library_watch_events_status
  ON library_watch_events(status, created_at ASC);

CREATE TABLE IF NOT EXISTS error_items (
  id TEXT PRIMARY KEY,
  library_id TEXT REFERENCES libraries(id),
  asset_id TEXT REFERENCES assets(id),
  path TEXT,
  stage TEXT NOT NULL,
  error_kind TEXT NOT NULL,
  message TEXT NOT NULL,
  status TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_error_items_status
  ON error_items(status, updated_at DESC);

INSERT OR IGNORE INTO schema_migrations (version, applied_at)
VALUES ('0002_v1_operational_tables', datetime('now'));
)sql";

// CREATE INDEX fails on a missing table, so this must follow the initial script. Column order
// matters: with status first and last_seen_at second, the assets of one status come out newest
// first without a sort. The two asset_locations indexes hold the same kind of facts from opposite
// ends, one for the current locations of a library, the other for the locations of one asset.
constexpr std::string_view kQueryPerformanceIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_assets_status_last_seen
  ON assets(status, last_seen_at DESC);

CREATE INDEX IF NOT EXISTS idx_asset_locations_current_library_asset
  ON asset_locations(is_current, library_id, asset_id);

CREATE INDEX IF NOT EXISTS idx_asset_locations_asset_current
  ON asset_locations(asset_id, is_current);

CREATE INDEX IF NOT EXISTS idx_libraries_status
  ON libraries(status);

CREATE INDEX IF NOT EXISTS idx_thumbnails_ready_asset
  ON thumbnails(status, asset_id);

CREATE INDEX IF NOT EXISTS idx_embeddings_ready_asset_model
  ON embeddings(status, asset_id, model_profile_id, model_version);

INSERT OR IGNORE INTO schema_migrations (version, applied_at)
VALUES ('0003_query_performance_indexes', datetime('now'));
)sql";

// The back-fill decides "no row yet" against the table as it was before the
// statement: SQLite materialises an INSERT ... SELECT that reads its own
// target, so an asset with two current locations gets both rows.
constexpr std::string_view kAssetSearchFts = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS asset_search USING fts5(
  asset_id UNINDEXED,
  file_name,
  path,
  tags,
  tokenize = 'unicode61'
);

INSERT INTO asset_search (asset_id, file_name, path, tags)
SELECT a.id, a.file_name, l.path, lower(COALESCE(a.extension, ''))
FROM asset_locations l
JOIN assets a ON a.id = l.asset_id
JOIN libraries lib ON lib.id = l.library_id
WHERE l.is_current = 1
  AND a.status NOT IN ('deleted', 'missing', 'removed')
  AND lib.status = 'active'
  AND NOT EXISTS (SELECT 1 FROM asset_search s WHERE s.asset_id = a.id);

INSERT OR IGNORE INTO schema_migrations (version, applied_at)
VALUES ('0004_asset_search_fts', datetime('now'));
)sql";

// The scripts are kept with CRLF line ends, as the catalogue's schema text
// has always been stored; SQLite reads CR as white space.
std::string with_crlf(std::string_view script) {
  std::string out;
  // Room for one added CR per 16 characters: a script of 1600 characters with 40 lines reserves
  // 1700 and needs 1640. Shorter lines would only cost a reallocation.
  out.reserve(script.size() + script.size() / 16);
  for (char c : script) {
    // Expects bare LF line ends: "a\nb" grows from three to four characters, while a CR already in
    // the text would be doubled.
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

}  // namespace

// List order is run order, as nothing sorts by version; a new migration goes at the end. Each call
// builds fresh strings that the caller owns.
std::vector<CatalogueMigration> catalogue_migrations() {
  return {
      {std::string(kInitialVersion), with_crlf(kInitial)},
      {"0002_v1_operational_tables", with_crlf(kOperationalTables)},
      {"0003_query_performance_indexes", with_crlf(kQueryPerformanceIndexes)},
      {"0004_asset_search_fts", with_crlf(kAssetSearchFts)},
  };
}

// Fails on a catalogue where the initial script has not run, since the table is not there. The
// zero-padded numbers make text order equal number order, so 0002 sorts before 0010.
Result<std::vector<std::string>> list_applied_migrations(Connection& conn) {
  return query_rows(conn, "SELECT version FROM schema_migrations ORDER BY version", {},
                    [](Row& row) { return row.get<std::string>(0); });
}

// Compares the whole version string: "0002" does not match "0002_v1_operational_tables". An empty
// list gives false, and the order of the entries does not matter.
bool migration_is_applied(const std::vector<std::string>& applied, std::string_view version) {
  for (const auto& entry : applied) {
    if (entry == version) return true;
  }
  return false;
}

// Returns at the first failure and leaves the later scripts unrun, since they may need what the
// failed one makes. The loop opens no transaction of its own; on the next call, scripts whose
// version is recorded are skipped.
Status apply_migrations(Connection& conn, const std::vector<CatalogueMigration>& migrations) {
  for (const auto& migration : migrations) {
    // The initial script is idempotent and also makes `schema_migrations`,
    // so it runs every time, before anything is asked about versions.
    if (migration.version != kInitialVersion) {
      // Asked per script inside the loop, because on a new catalogue the table only exists once
      // the initial script has run. Only the presence of a row counts, not its value.
      QV_TRY(auto recorded, query_optional_value<std::int64_t>(
                                conn, "SELECT 1 FROM schema_migrations WHERE version = ?1 LIMIT 1",
                                {migration.version}));
      if (recorded) continue;
    }
    // A script that fails before its closing INSERT stays unrecorded and runs again from the top,
    // so it must cope with its own partial results. The present ones do: their objects are made
    // only if absent, and the search back-fill passes over assets that already have a row.
    QV_TRY_STATUS(execute_batch(conn, migration.script));
  }
  return {};
}

}  // namespace qv::catalogue
