// The scan's batched writes; see scan_write_batch.h.
#include "indexing/scan_write_batch.h"

#include <utility>

#include "catalogue/query.h"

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
constexpr std::string_view kUpsertAssetsSql =
    "INSERT INTO assets (id, file_name, extension, mime_type, file_size, modified_at_fs, partial_hash,"
    " first_seen_at, last_seen_at, status)"
    " SELECT asset_id, file_name, extension, mime_type, file_size, modified_at_fs, partial_hash,"
    " datetime('now'), datetime('now'), 'discovered' FROM temp.scan_file_batch WHERE true ORDER BY seq"
    " ON CONFLICT(id) DO UPDATE SET file_name = excluded.file_name, extension = excluded.extension,"
    " mime_type = excluded.mime_type, file_size = excluded.file_size, modified_at_fs = excluded.modified_at_fs,"
    " partial_hash = excluded.partial_hash, last_seen_at = datetime('now'), status = 'discovered'";
constexpr std::string_view kUpsertLocationsSql =
    "INSERT INTO asset_locations (id, asset_id, library_id, path, is_current, first_seen_at, last_seen_at)"
    " SELECT location_id, asset_id, library_id, path, 1, datetime('now'), datetime('now')"
    " FROM temp.scan_file_batch WHERE true ORDER BY seq"
    " ON CONFLICT(id) DO UPDATE SET path = excluded.path, is_current = 1, last_seen_at = datetime('now')";
constexpr std::string_view kEmptySql = "DELETE FROM temp.scan_file_batch";

}  // namespace

Result<ScanWriteBatch> ScanWriteBatch::prepare(catalogue::Connection& conn) {
  QV_TRY(auto search_rows, catalogue::SearchRowWriter::prepare(conn));
  QV_TRY_STATUS(catalogue::execute_batch(conn, std::string(kBatchTableSql)));
  QV_TRY(auto hold, Statement::prepare(conn, kHoldSql));
  QV_TRY(auto upsert_assets, Statement::prepare(conn, kUpsertAssetsSql));
  QV_TRY(auto upsert_locations, Statement::prepare(conn, kUpsertLocationsSql));
  QV_TRY(auto empty, Statement::prepare(conn, kEmptySql));
  // A scan that failed on this connection may have left rows behind.
  QV_TRY_STATUS(empty.run());
  return ScanWriteBatch(std::move(search_rows), std::move(hold), std::move(upsert_assets),
                        std::move(upsert_locations), std::move(empty));
}

Status ScanWriteBatch::add(FileRows rows) {
  QV_TRY_STATUS(hold_.run({rows.asset_id, rows.file_name, rows.extension, rows.mime_type, rows.file_size,
                           rows.modified_at_fs, rows.signature, rows.location_id, rows.library_id, rows.path}));
  assets_.insert(rows.asset_id);
  locations_.insert(rows.location_id);
  contents_.insert(content_key(rows.signature, rows.extension));
  held_.push_back(std::move(rows));
  if (held_.size() >= kFilesPerBatch) return flush();
  return {};
}

Status ScanWriteBatch::flush() {
  if (held_.empty()) return {};
  QV_TRY_STATUS(upsert_assets_.run());
  QV_TRY_STATUS(upsert_locations_.run());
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
