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
  // One row per listed keyword row of the asset: 1 when it already holds
  // exactly what a refresh would write. The asset id test skips stale entries.
  QV_TRY(Statement has_rowids, Statement::prepare(conn,
      "SELECT s.asset_id IS ?1 AND s.file_name IS ?2 AND s.path IS ?3 AND s.tags IS ?4"
      " FROM asset_search_rowids m LEFT JOIN asset_search s ON s.rowid = m.fts_rowid"
      " WHERE m.asset_id = ?1 LIMIT 2"));
  // The asset id test guards against stale entries (scan_indexes.h, invariant 2).
  QV_TRY(Statement delete_rows, Statement::prepare(conn,
      "DELETE FROM asset_search WHERE rowid IN "
      "(SELECT fts_rowid FROM asset_search_rowids WHERE asset_id = ?1) AND asset_id = ?1"));
  // Named: with statistics of a one-row map a pass over it looked cheaper,
  // once per file a rescan finds renamed or moved.
  QV_TRY(Statement forget_rowids, Statement::prepare(conn,
      "DELETE FROM asset_search_rowids INDEXED BY asset_search_rowids_asset WHERE asset_id = ?1"));
  QV_TRY(Statement insert_row, Statement::prepare(conn,
      "INSERT INTO asset_search (asset_id, file_name, path, tags) VALUES (?1, ?2, ?3, ?4)"));
  QV_TRY(Statement remember_rowid, Statement::prepare(conn,
      "INSERT INTO asset_search_rowids (fts_rowid, asset_id, seen) "
      "VALUES (last_insert_rowid(), ?1, (SELECT last_seen_at FROM assets WHERE id = ?1)) "
      "ON CONFLICT(fts_rowid) DO UPDATE SET asset_id = excluded.asset_id, seen = excluded.seen"));
  return SearchRowWriter(std::move(has_rowids), std::move(delete_rows), std::move(forget_rowids), std::move(insert_row),
                         std::move(remember_rowid));
}

Result<SearchRowWriter::Listed> SearchRowWriter::listed(std::string_view asset_id, std::string_view file_name,
                                                        std::string_view path, std::string_view tags) {
  QV_TRY_STATUS(has_rowids_.bind_all({asset_id, file_name, path, tags}));
  Listed found;
  for (;;) {
    auto row = has_rowids_.step();
    if (!row.ok()) {
      has_rowids_.reset();
      return std::move(row).take_error();
    }
    if (!*row) break;
    ++found.rows;
    found.same = has_rowids_.row().get<std::int64_t>(0) == 1;
  }
  has_rowids_.reset();
  return found;
}

Result<bool> SearchRowWriter::holds(std::string_view asset_id, std::string_view file_name, std::string_view path,
                                    std::string_view extension) {
  QV_TRY(Listed found, listed(asset_id, file_name, path, tags_text(extension)));
  return found.rows == 1 && found.same;
}

Status SearchRowWriter::refresh(std::string_view asset_id, std::string_view file_name, std::string_view path,
                                std::string_view extension) {
  const std::string tags = tags_text(extension);
  QV_TRY(Listed found, listed(asset_id, file_name, path, tags));
  const std::size_t listed = found.rows;
  // The one row the refresh would leave is already there: a rescan of an
  // unchanged file rewrites nothing of the keyword index.
  if (listed == 1 && found.same) return {};
  // Without an entry both deletes would find nothing (the delete goes by the
  // map's rowids only).
  if (listed > 0) {
    QV_TRY_STATUS(delete_rows_.run({asset_id}));
    QV_TRY_STATUS(forget_rowids_.run({asset_id}));
  }
  QV_TRY_STATUS(insert_row_.run({asset_id, file_name, path, tags}));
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
