// Look-up structures of the scan; see scan_indexes.h.
#include "catalogue/scan_indexes.h"

#include "catalogue/query.h"

namespace qv::catalogue {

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

Status prepare_scan_indexes(Connection& conn) {
  QV_TRY(auto present, count_rows(conn,
      "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
      "('asset_search_rowids', 'asset_search_rowids_asset', 'assets_partial_hash_lookup')"));
  if (present == 3) return {};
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
  return {};
}

}  // namespace qv::catalogue
