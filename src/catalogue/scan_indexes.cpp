// Look-up structures of the scan; see scan_indexes.h.
#include "catalogue/scan_indexes.h"

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "catalogue/query.h"
#include "catalogue/statement.h"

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
//
// The update triggers fire only when the text changes: the scan's upserts
// set file_name and path on every file they see, and re-listing the trigrams
// of every unchanged row made each rescan rewrite both tables whole.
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
CREATE TRIGGER asset_name_trigrams_update AFTER UPDATE OF file_name ON assets
WHEN old.file_name IS NOT new.file_name OR old.rowid IS NOT new.rowid BEGIN
  DELETE FROM asset_name_trigrams WHERE rowid = old.rowid;
  INSERT OR REPLACE INTO asset_name_trigrams (rowid, text) VALUES (new.rowid, new.file_name)sql" QV_TRIGRAM_PAD R"sql();
END;
CREATE TRIGGER asset_name_trigrams_delete AFTER DELETE ON assets BEGIN
  DELETE FROM asset_name_trigrams WHERE rowid = old.rowid;
END;
CREATE TRIGGER location_path_trigrams_insert AFTER INSERT ON asset_locations BEGIN
  INSERT OR REPLACE INTO location_path_trigrams (rowid, text) VALUES (new.rowid, new.path)sql" QV_TRIGRAM_PAD R"sql();
END;
CREATE TRIGGER location_path_trigrams_update AFTER UPDATE OF path ON asset_locations
WHEN old.path IS NOT new.path OR old.rowid IS NOT new.rowid BEGIN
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
    " AND (type <> 'trigger' OR name LIKE '%delete' OR instr(sql, '" QV_TRIGRAM_PAD "') > 0)"
    " AND (type <> 'trigger' OR name NOT LIKE '%update' OR instr(sql, 'WHEN old.') > 0)";
constexpr std::uint64_t kTrigramObjectCount = 10;
#undef QV_TRIGRAM_PAD

constexpr std::string_view kScanIndexNames =
    "('asset_search_rowids', 'asset_search_rowids_asset', 'asset_search_rowids_seen',"
    " 'asset_search_rowids_seen_insert', 'asset_search_rowids_seen_update', 'assets_seen_order')";
constexpr std::uint64_t kScanIndexCount = 6;

// The content look-up's index. Its expressions are the look-up's own
// (scan_bookkeeping.cpp), so the planner can use it; made on its own, so a
// catalogue that has everything else gains it without listing the keyword
// index again.
constexpr std::string_view kContentIndexPresentSql =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'assets_content_lookup'";
constexpr std::string_view kContentIndexSql =
    "CREATE INDEX IF NOT EXISTS assets_content_lookup ON assets(partial_hash, lower(file_name),"
    " COALESCE(extension, ''))";

// An index of the signature alone, made by older builds before the content
// index: the content index orders the same rows by the signature first, so
// nothing needs it, while every asset written paid for one more index entry
// at a random place (a first scan's pieces rewrote most of its pages each).
constexpr std::string_view kSignatureIndexPresentSql =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'assets_partial_hash_lookup'";

// The keyword-index map and what keeps its `seen` in step with the assets.
// The seen index is made last: it is the mark that the rest is there
// (search_rowids_in_step). An asset inserted after its index rows, or whose
// id or last_seen_at changes, passes its last_seen_at to the entries that
// name it; entries of an asset that is gone keep a stale `seen`, which
// matters to no one (they join no asset) until an asset of that id comes
// back through the insert trigger.
constexpr std::string_view kSearchRowidsScript = R"sql(
CREATE TABLE IF NOT EXISTS asset_search_rowids (
  fts_rowid INTEGER PRIMARY KEY,
  asset_id TEXT NOT NULL,
  seen
);
CREATE INDEX IF NOT EXISTS asset_search_rowids_asset ON asset_search_rowids(asset_id);
DROP TRIGGER IF EXISTS asset_search_rowids_seen_insert;
DROP TRIGGER IF EXISTS asset_search_rowids_seen_update;
CREATE TRIGGER asset_search_rowids_seen_insert AFTER INSERT ON assets BEGIN
  UPDATE asset_search_rowids SET seen = new.last_seen_at WHERE asset_id = new.id;
END;
CREATE TRIGGER asset_search_rowids_seen_update AFTER UPDATE OF id, last_seen_at ON assets BEGIN
  UPDATE asset_search_rowids SET seen = new.last_seen_at WHERE asset_id = new.id;
END;
CREATE INDEX IF NOT EXISTS assets_seen_order ON assets(last_seen_at DESC, id);
)sql";

// A table made by an older build has no `seen` column; it is dropped and
// listed again.
constexpr std::string_view kSeenColumnSql =
    "SELECT COUNT(*) FROM pragma_table_info('asset_search_rowids') WHERE name = 'seen'";

}  // namespace

Status resync_search_rowids(Connection& conn) {
  // Rows without an asset id join no asset, so they need no entry. The
  // "WHERE true" keeps SQLite from reading ON CONFLICT as a join constraint.
  QV_TRY_STATUS(execute(conn,
      "INSERT INTO asset_search_rowids (fts_rowid, asset_id, seen) "
      "SELECT s.rowid, s.asset_id, (SELECT a.last_seen_at FROM assets a WHERE a.id = s.asset_id) "
      "FROM asset_search s WHERE s.asset_id IS NOT NULL "
      "ON CONFLICT(fts_rowid) DO UPDATE SET asset_id = excluded.asset_id, seen = excluded.seen "
      "WHERE asset_id IS NOT excluded.asset_id OR seen IS NOT excluded.seen"));
  QV_TRY_STATUS(execute(conn,
      "DELETE FROM asset_search_rowids WHERE NOT EXISTS "
      "(SELECT 1 FROM asset_search s WHERE s.rowid = asset_search_rowids.fts_rowid AND s.asset_id IS NOT NULL)"));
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
  QV_TRY(auto content_index, count_rows(conn, kContentIndexPresentSql));
  if (content_index == 0) QV_TRY_STATUS(execute(conn, std::string(kContentIndexSql)));
  QV_TRY(auto signature_index, count_rows(conn, kSignatureIndexPresentSql));
  if (signature_index > 0) QV_TRY_STATUS(execute(conn, "DROP INDEX IF EXISTS assets_partial_hash_lookup"));
  if (present == kScanIndexCount && trigrams) return {};
  if (present != kScanIndexCount) {
    // One savepoint: no writer may slip a keyword row or a last_seen_at
    // between the listing and the triggers, and a failure leaves no half.
    QV_TRY_STATUS(execute_batch(conn, "SAVEPOINT search_rowids;"));
    Status made = [&]() -> Status {
      QV_TRY(auto has_seen, count_rows(conn, kSeenColumnSql));
      if (has_seen == 0) QV_TRY_STATUS(execute(conn, "DROP TABLE IF EXISTS asset_search_rowids"));
      QV_TRY_STATUS(execute_batch(conn, kSearchRowidsScript));
      QV_TRY_STATUS(resync_search_rowids(conn));
      return execute_batch(conn,
          "CREATE INDEX IF NOT EXISTS asset_search_rowids_seen ON asset_search_rowids(seen DESC, asset_id);");
    }();
    if (!made.ok()) {
      (void)execute_batch(conn, "ROLLBACK TO search_rowids; RELEASE search_rowids;");
      return made;
    }
    QV_TRY_STATUS(execute_batch(conn, "RELEASE search_rowids;"));
  }
  if (!trigrams) QV_TRY_STATUS(rebuild_name_trigrams(conn));
  return {};
}

Result<bool> search_rowids_in_step(Connection& conn) {
  // A map with `seen` was made by kSearchRowidsScript, all of it in one
  // savepoint; without the column (or the map, or the content table) the
  // statement fails to prepare.
  // Every keyword row lands at the end of the index (FTS5 takes the next
  // rowid), so rows written past the map leave its last entry behind. Kept
  // on the connection: the search asks on every call.
  auto check = conn.cached_statement(
      "SELECT COUNT(*) FROM (SELECT id, c0 FROM asset_search_content ORDER BY id DESC LIMIT 1) c"
      " JOIN (SELECT fts_rowid, asset_id, seen FROM asset_search_rowids ORDER BY fts_rowid DESC LIMIT 1) m"
      " ON m.fts_rowid = c.id AND m.asset_id = c.c0");
  if (!check.ok()) return false;
  Statement& same_end = **check;
  const ResetOnExit reset(same_end);
  QV_TRY(bool has_row, same_end.step());
  return has_row && sqlite3_column_int64(same_end.handle(), 0) == 1;
}

}  // namespace qv::catalogue
