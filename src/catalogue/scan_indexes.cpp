// Look-up structures of the scan; see scan_indexes.h.
#include "catalogue/scan_indexes.h"

#include <cstdint>
#include <string>

#include "catalogue/query.h"

namespace qv::catalogue {
namespace {

// The trigram tables, their triggers and their first filling land together
// (one savepoint, inside or outside the caller's transaction), so no writer
// can slip a row between the table and its triggers. INSERT OR REPLACE makes
// an entry left behind by a REPLACE on the base table (which fires no delete
// trigger) give way to the row that reuses its rowid.
constexpr std::string_view kTrigramScript = R"sql(
SAVEPOINT name_trigrams;
CREATE VIRTUAL TABLE IF NOT EXISTS asset_name_trigrams USING fts5(text, tokenize = 'trigram');
CREATE VIRTUAL TABLE IF NOT EXISTS location_path_trigrams USING fts5(text, tokenize = 'trigram');
CREATE TRIGGER IF NOT EXISTS asset_name_trigrams_insert AFTER INSERT ON assets BEGIN
  INSERT OR REPLACE INTO asset_name_trigrams (rowid, text) VALUES (new.rowid, new.file_name);
END;
CREATE TRIGGER IF NOT EXISTS asset_name_trigrams_update AFTER UPDATE OF file_name ON assets BEGIN
  DELETE FROM asset_name_trigrams WHERE rowid = old.rowid;
  INSERT OR REPLACE INTO asset_name_trigrams (rowid, text) VALUES (new.rowid, new.file_name);
END;
CREATE TRIGGER IF NOT EXISTS asset_name_trigrams_delete AFTER DELETE ON assets BEGIN
  DELETE FROM asset_name_trigrams WHERE rowid = old.rowid;
END;
CREATE TRIGGER IF NOT EXISTS location_path_trigrams_insert AFTER INSERT ON asset_locations BEGIN
  INSERT OR REPLACE INTO location_path_trigrams (rowid, text) VALUES (new.rowid, new.path);
END;
CREATE TRIGGER IF NOT EXISTS location_path_trigrams_update AFTER UPDATE OF path ON asset_locations BEGIN
  DELETE FROM location_path_trigrams WHERE rowid = old.rowid;
  INSERT OR REPLACE INTO location_path_trigrams (rowid, text) VALUES (new.rowid, new.path);
END;
CREATE TRIGGER IF NOT EXISTS location_path_trigrams_delete AFTER DELETE ON asset_locations BEGIN
  DELETE FROM location_path_trigrams WHERE rowid = old.rowid;
END;
DELETE FROM asset_name_trigrams;
DELETE FROM location_path_trigrams;
INSERT INTO asset_name_trigrams (rowid, text) SELECT rowid, file_name FROM assets;
INSERT INTO location_path_trigrams (rowid, text) SELECT rowid, path FROM asset_locations;
RELEASE name_trigrams;
)sql";

constexpr std::string_view kScanIndexNames =
    "('asset_search_rowids', 'asset_search_rowids_asset', 'assets_partial_hash_lookup',"
    " 'asset_name_trigrams', 'location_path_trigrams',"
    " 'asset_name_trigrams_insert', 'asset_name_trigrams_update', 'asset_name_trigrams_delete',"
    " 'location_path_trigrams_insert', 'location_path_trigrams_update', 'location_path_trigrams_delete')";
constexpr std::uint64_t kScanIndexCount = 11;

}  // namespace

Status resync_search_rowids(Connection& conn) {
  QV_TRY_STATUS(execute(conn,
      "INSERT INTO asset_search_rowids (fts_rowid, asset_id) "
      "SELECT s.rowid, s.asset_id FROM asset_search s "
      "WHERE NOT EXISTS (SELECT 1 FROM asset_search_rowids r WHERE r.fts_rowid = s.rowid AND r.asset_id = s.asset_id) "
      "ON CONFLICT(fts_rowid) DO UPDATE SET asset_id = excluded.asset_id"));
  QV_TRY_STATUS(execute(conn,
      "DELETE FROM asset_search_rowids "
      "WHERE NOT EXISTS (SELECT 1 FROM asset_search s WHERE s.rowid = asset_search_rowids.fts_rowid)"));
  return {};
}

Status rebuild_name_trigrams(Connection& conn) { return execute_batch(conn, kTrigramScript); }

Result<bool> has_name_trigrams(Connection& conn) {
  QV_TRY(auto present, count_rows(conn,
      "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
      "('asset_name_trigrams', 'location_path_trigrams', 'asset_name_trigrams_insert', 'asset_name_trigrams_update',"
      " 'asset_name_trigrams_delete', 'location_path_trigrams_insert', 'location_path_trigrams_update',"
      " 'location_path_trigrams_delete')"));
  return present == 8;
}

Status prepare_scan_indexes(Connection& conn) {
  QV_TRY(auto present, count_rows(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name IN " +
                                            std::string(kScanIndexNames)));
  if (present == kScanIndexCount) return {};
  QV_TRY(auto had_rowids, count_rows(conn,
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'asset_search_rowids'"));
  QV_TRY_STATUS(execute_batch(conn,
      "CREATE TABLE IF NOT EXISTS asset_search_rowids ("
      "  fts_rowid INTEGER PRIMARY KEY,"
      "  asset_id TEXT NOT NULL"
      ");"
      "CREATE INDEX IF NOT EXISTS asset_search_rowids_asset ON asset_search_rowids(asset_id);"
      "CREATE INDEX IF NOT EXISTS assets_partial_hash_lookup ON assets(partial_hash);"));
  if (had_rowids == 0) QV_TRY_STATUS(resync_search_rowids(conn));
  QV_TRY(bool trigrams, has_name_trigrams(conn));
  if (!trigrams) QV_TRY_STATUS(rebuild_name_trigrams(conn));
  return {};
}

}  // namespace qv::catalogue
