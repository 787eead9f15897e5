// The scan's keyword-index writer; see search_rows.h.
#include "catalogue/search_rows.h"

#include <string>
#include <vector>

#include "catalogue/asset_rows.h"
#include "catalogue/scan_indexes.h"

namespace qv::catalogue {
namespace {

std::string tags_text(std::string_view extension) {
  std::string text;
  for (const std::string& tag : default_asset_tags(extension)) {
    if (!text.empty()) text += ' ';
    text += tag;
  }
  return text;
}

}  // namespace

Result<SearchRowWriter> SearchRowWriter::prepare(Connection& conn) {
  QV_TRY_STATUS(prepare_scan_indexes(conn));
  QV_TRY(Statement has_rowids,
         Statement::prepare(conn, "SELECT 1 FROM asset_search_rowids WHERE asset_id = ?1 LIMIT 1"));
  // The asset id test guards against stale entries (scan_indexes.h, invariant 2).
  QV_TRY(Statement delete_rows, Statement::prepare(conn,
      "DELETE FROM asset_search WHERE rowid IN "
      "(SELECT fts_rowid FROM asset_search_rowids WHERE asset_id = ?1) AND asset_id = ?1"));
  QV_TRY(Statement forget_rowids, Statement::prepare(conn, "DELETE FROM asset_search_rowids WHERE asset_id = ?1"));
  QV_TRY(Statement insert_row, Statement::prepare(conn,
      "INSERT INTO asset_search (asset_id, file_name, path, tags) VALUES (?1, ?2, ?3, ?4)"));
  QV_TRY(Statement remember_rowid, Statement::prepare(conn,
      "INSERT INTO asset_search_rowids (fts_rowid, asset_id, seen) "
      "VALUES (last_insert_rowid(), ?1, (SELECT last_seen_at FROM assets WHERE id = ?1)) "
      "ON CONFLICT(fts_rowid) DO UPDATE SET asset_id = excluded.asset_id, seen = excluded.seen"));
  return SearchRowWriter(std::move(has_rowids), std::move(delete_rows), std::move(forget_rowids), std::move(insert_row),
                         std::move(remember_rowid));
}

Status SearchRowWriter::refresh(std::string_view asset_id, std::string_view file_name, std::string_view path,
                                std::string_view extension) {
  QV_TRY_STATUS(has_rowids_.bind_all({asset_id}));
  auto listed = has_rowids_.step();
  has_rowids_.reset();
  if (!listed.ok()) return std::move(listed).take_error();
  // Without an entry both deletes would find nothing (the delete goes by the
  // map's rowids only).
  if (*listed) {
    QV_TRY_STATUS(delete_rows_.run({asset_id}));
    QV_TRY_STATUS(forget_rowids_.run({asset_id}));
  }
  QV_TRY_STATUS(insert_row_.run({asset_id, file_name, path, tags_text(extension)}));
  // last_insert_rowid() is still the keyword-index row: nothing was inserted
  // on this connection in between.
  return remember_rowid_.run({asset_id});
}

Status refresh_search_row(Connection& conn, std::string_view asset_id, std::string_view file_name,
                          std::string_view path, std::string_view extension) {
  QV_TRY(SearchRowWriter writer, SearchRowWriter::prepare(conn));
  return writer.refresh(asset_id, file_name, path, extension);
}

}  // namespace qv::catalogue
