// The scan's batched writes; see scan_write_batch.h.
#include "indexing/scan_write_batch.h"

#include <utility>

#include "catalogue/query.h"
#include "catalogue/scan_bookkeeping.h"

namespace qv::indexing {
namespace {

using catalogue::Statement;

// Columns without a type keep each bound value's storage type, so the rows
// reach `assets` and `asset_locations` as the values were bound.
constexpr std::string_view kBatchTableSql =
    "CREATE TEMP TABLE IF NOT EXISTS scan_file_batch (seq INTEGER PRIMARY KEY, asset_id, file_name, extension,"
    " mime_type, file_size, modified_at_fs, partial_hash, location_id, library_id, path)";
constexpr std::string_view kHoldSql =
    "INSERT INTO temp.scan_file_batch (asset_id, file_name, extension, mime_type, file_size, modified_at_fs,"
    " partial_hash, location_id, library_id, path) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
// "WHERE true" keeps SQLite from reading ON CONFLICT as a join constraint.
// A file found as it was recorded leaves its rows untouched, last_seen_at
// included: that time orders four indexes (two on assets, the keyword map's
// and its trigger's), so moving it for every file made a rescan of an
// unchanged library rewrite most of the catalogue. The time a library was
// last scanned is its scan job's; an asset's last_seen_at is the last scan
// that found it new, changed or back (or its last status change).
constexpr std::string_view kUpsertAssetsSql =
    "INSERT INTO assets (id, file_name, extension, mime_type, file_size, modified_at_fs, partial_hash,"
    " first_seen_at, last_seen_at, status)"
    " SELECT asset_id, file_name, extension, mime_type, file_size, modified_at_fs, partial_hash,"
    " datetime('now'), datetime('now'), 'discovered' FROM temp.scan_file_batch WHERE true ORDER BY seq"
    " ON CONFLICT(id) DO UPDATE SET file_name = excluded.file_name, extension = excluded.extension,"
    " mime_type = excluded.mime_type, file_size = excluded.file_size, modified_at_fs = excluded.modified_at_fs,"
    " partial_hash = excluded.partial_hash, last_seen_at = datetime('now'), status = 'discovered'"
    " WHERE assets.file_name IS NOT excluded.file_name OR assets.extension IS NOT excluded.extension"
    " OR assets.mime_type IS NOT excluded.mime_type OR assets.file_size IS NOT excluded.file_size"
    " OR assets.modified_at_fs IS NOT excluded.modified_at_fs OR assets.partial_hash IS NOT excluded.partial_hash"
    " OR assets.status IS NOT 'discovered'";
constexpr std::string_view kUpsertLocationsSql =
    "INSERT INTO asset_locations (id, asset_id, library_id, path, is_current, first_seen_at, last_seen_at)"
    " SELECT location_id, asset_id, library_id, path, 1, datetime('now'), datetime('now')"
    " FROM temp.scan_file_batch WHERE true ORDER BY seq"
    " ON CONFLICT(id) DO UPDATE SET path = excluded.path, is_current = 1, last_seen_at = datetime('now')"
    " WHERE asset_locations.path IS NOT excluded.path OR asset_locations.is_current IS NOT 1";
constexpr std::string_view kEmptySql = "DELETE FROM temp.scan_file_batch";
// The scan's last piece leaves every location not listed here not current.
const std::string kNoteSeenSql = std::string("INSERT OR IGNORE INTO ") + catalogue::kSeenLocationsTable +
                                 " (id) SELECT location_id FROM temp.scan_file_batch ORDER BY seq";
const std::string kNoteOneSeenSql =
    std::string("INSERT OR IGNORE INTO ") + catalogue::kSeenLocationsTable + " (id) VALUES (?1)";
// True when SQLite's lower() leaves a letter outside ASCII as it is.
constexpr std::string_view kLowerIsAsciiSql = "SELECT lower(char(201)) = char(201)";

}  // namespace

std::string ScanWriteBatch::content_key(const std::string& signature, const std::string& file_name,
                                        const std::string& extension) const {
  std::string key = signature;
  key += '\0';
  for (const char c : file_name) {
    if (static_cast<unsigned char>(c) >= 0x80 && !lower_is_ascii_) {
      key.resize(signature.size() + 1);
      key += '\x80';
      break;
    }
    key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  key += '\0';
  key += extension;
  return key;
}

Result<ScanWriteBatch> ScanWriteBatch::prepare(catalogue::Connection& conn) {
  QV_TRY(bool lower_is_ascii, catalogue::query_value<bool>(conn, std::string(kLowerIsAsciiSql)));
  QV_TRY(auto search_rows, catalogue::SearchRowWriter::prepare(conn));
  QV_TRY_STATUS(catalogue::execute_batch(conn, std::string(kBatchTableSql)));
  QV_TRY_STATUS(catalogue::make_seen_locations_table(conn));
  QV_TRY(auto hold, Statement::prepare(conn, kHoldSql));
  QV_TRY(auto upsert_assets, Statement::prepare(conn, kUpsertAssetsSql));
  QV_TRY(auto upsert_locations, Statement::prepare(conn, kUpsertLocationsSql));
  QV_TRY(auto note_seen, Statement::prepare(conn, kNoteSeenSql));
  QV_TRY(auto note_one_seen, Statement::prepare(conn, kNoteOneSeenSql));
  QV_TRY(auto empty, Statement::prepare(conn, kEmptySql));
  // A scan that failed on this connection may have left rows behind.
  QV_TRY_STATUS(empty.run());
  return ScanWriteBatch(lower_is_ascii, std::move(search_rows), std::move(hold), std::move(upsert_assets),
                        std::move(upsert_locations), std::move(note_seen), std::move(note_one_seen),
                        std::move(empty));
}

Status ScanWriteBatch::add(FileRows rows) {
  QV_TRY_STATUS(hold_.run({rows.asset_id, rows.file_name, rows.extension, rows.mime_type, rows.file_size,
                           rows.modified_at_fs, rows.signature, rows.location_id, rows.library_id, rows.path}));
  assets_.insert(rows.asset_id);
  locations_.insert(rows.location_id);
  contents_.insert(content_key(rows.signature, rows.file_name, rows.extension));
  held_.push_back(std::move(rows));
  if (held_.size() >= kFilesPerBatch) return flush();
  return {};
}

Status ScanWriteBatch::add_unchanged(FileRows rows) {
  QV_TRY(bool same, search_rows_.holds(rows.asset_id, rows.file_name, rows.path, rows.extension));
  if (!same) return add(std::move(rows));
  return note_one_seen_.run({rows.location_id});
}

Status ScanWriteBatch::flush() {
  if (held_.empty()) return {};
  QV_TRY_STATUS(upsert_assets_.run());
  QV_TRY_STATUS(upsert_locations_.run());
  QV_TRY_STATUS(note_seen_.run());
  for (const FileRows& rows : held_) {
    QV_TRY_STATUS(search_rows_.refresh(rows.asset_id, rows.file_name, rows.path, rows.extension));
  }
  QV_TRY_STATUS(empty_.run());
  held_.clear();
  assets_.clear();
  locations_.clear();
  contents_.clear();
  return {};
}

}  // namespace qv::indexing
