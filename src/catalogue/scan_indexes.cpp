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
// trigger) give way to the row that reuses its rowid. The triggers are
// dropped and made again, so tables made by an older build take up the
// padding below.
//
// Each text is stored with two U+0001 characters after it: then every
// character of the text starts a trigram, and a text holds a one- or
// two-character literal exactly when one of its trigrams starts with it,
// which the instance tables find by a range of terms.
#define QV_TRIGRAM_PAD " || char(1, 1)"
constexpr std::string_view kTrigramScript = R"sql(
SAVEPOINT name_trigrams;
CREATE VIRTUAL TABLE IF NOT EXISTS asset_name_trigrams USING fts5(text, tokenize = 'trigram');
CREATE VIRTUAL TABLE IF NOT EXISTS location_path_trigrams USING fts5(text, tokenize = 'trigram');
CREATE VIRTUAL TABLE IF NOT EXISTS asset_name_trigram_instances USING fts5vocab(asset_name_trigrams, 'instance');
CREATE VIRTUAL TABLE IF NOT EXISTS location_path_trigram_instances
  USING fts5vocab(location_path_trigrams, 'instance');
DROP TRIGGER IF EXISTS asset_name_trigrams_insert;
DROP TRIGGER IF EXISTS asset_name_trigrams_update;
DROP TRIGGER IF EXISTS asset_name_trigrams_delete;
DROP TRIGGER IF EXISTS location_path_trigrams_insert;
DROP TRIGGER IF EXISTS location_path_trigrams_update;
DROP TRIGGER IF EXISTS location_path_trigrams_delete;
CREATE TRIGGER asset_name_trigrams_insert AFTER INSERT ON assets BEGIN
  INSERT OR REPLACE INTO asset_name_trigrams (rowid, text) VALUES (new.rowid, new.file_name)sql" QV_TRIGRAM_PAD R"sql();
END;
CREATE TRIGGER asset_name_trigrams_update AFTER UPDATE OF file_name ON assets BEGIN
  DELETE FROM asset_name_trigrams WHERE rowid = old.rowid;
  INSERT OR REPLACE INTO asset_name_trigrams (rowid, text) VALUES (new.rowid, new.file_name)sql" QV_TRIGRAM_PAD R"sql();
END;
CREATE TRIGGER asset_name_trigrams_delete AFTER DELETE ON assets BEGIN
  DELETE FROM asset_name_trigrams WHERE rowid = old.rowid;
END;
CREATE TRIGGER location_path_trigrams_insert AFTER INSERT ON asset_locations BEGIN
  INSERT OR REPLACE INTO location_path_trigrams (rowid, text) VALUES (new.rowid, new.path)sql" QV_TRIGRAM_PAD R"sql();
END;
CREATE TRIGGER location_path_trigrams_update AFTER UPDATE OF path ON asset_locations BEGIN
  DELETE FROM location_path_trigrams WHERE rowid = old.rowid;
  INSERT OR REPLACE INTO location_path_trigrams (rowid, text) VALUES (new.rowid, new.path)sql" QV_TRIGRAM_PAD R"sql();
END;
CREATE TRIGGER location_path_trigrams_delete AFTER DELETE ON asset_locations BEGIN
  DELETE FROM location_path_trigrams WHERE rowid = old.rowid;
END;
DELETE FROM asset_name_trigrams;
DELETE FROM location_path_trigrams;
INSERT INTO asset_name_trigrams (rowid, text) SELECT rowid, file_name)sql" QV_TRIGRAM_PAD R"sql( FROM assets;
INSERT INTO location_path_trigrams (rowid, text) SELECT rowid, path)sql" QV_TRIGRAM_PAD R"sql( FROM asset_locations;
RELEASE name_trigrams;
)sql";

// The trigram objects of the current build: the two tables, their instance
// views and the six triggers, the inserting ones with the padding.
constexpr std::string_view kTrigramObjectsSql =
    "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
    "('asset_name_trigrams', 'location_path_trigrams', 'asset_name_trigram_instances',"
    " 'location_path_trigram_instances', 'asset_name_trigrams_insert', 'asset_name_trigrams_update',"
    " 'asset_name_trigrams_delete', 'location_path_trigrams_insert', 'location_path_trigrams_update',"
    " 'location_path_trigrams_delete')"
    " AND (type <> 'trigger' OR name LIKE '%delete' OR instr(sql, '" QV_TRIGRAM_PAD "') > 0)";
constexpr std::uint64_t kTrigramObjectCount = 10;
#undef QV_TRIGRAM_PAD

constexpr std::string_view kScanIndexNames =
    "('asset_search_rowids', 'asset_search_rowids_asset', 'assets_partial_hash_lookup', 'assets_seen_order')";
constexpr std::uint64_t kScanIndexCount = 4;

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
  QV_TRY(auto present, count_rows(conn, kTrigramObjectsSql));
  return present == kTrigramObjectCount;
}

Status prepare_scan_indexes(Connection& conn) {
  QV_TRY(auto present, count_rows(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name IN " +
                                            std::string(kScanIndexNames)));
  QV_TRY(bool trigrams, has_name_trigrams(conn));
  if (present == kScanIndexCount && trigrams) return {};
  QV_TRY(auto had_rowids, count_rows(conn,
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'asset_search_rowids'"));
  QV_TRY_STATUS(execute_batch(conn,
      "CREATE TABLE IF NOT EXISTS asset_search_rowids ("
      "  fts_rowid INTEGER PRIMARY KEY,"
      "  asset_id TEXT NOT NULL"
      ");"
      "CREATE INDEX IF NOT EXISTS asset_search_rowids_asset ON asset_search_rowids(asset_id);"
      "CREATE INDEX IF NOT EXISTS assets_partial_hash_lookup ON assets(partial_hash);"
      "CREATE INDEX IF NOT EXISTS assets_seen_order ON assets(last_seen_at DESC, id);"));
  if (had_rowids == 0) QV_TRY_STATUS(resync_search_rowids(conn));
  if (!trigrams) QV_TRY_STATUS(rebuild_name_trigrams(conn));
  return {};
}

}  // namespace qv::catalogue
