// The scan's writer of keyword-index rows: replaces all `asset_search` rows of
// an asset by one row (asset id, file name, path, tags), where the tags are
// default_asset_tags of the extension joined with single blanks ("discovered"
// and the Unicode-lower-cased extension when there is one). Used by the folder
// scan inside each committed piece of a library's scan (scan_bookkeeping.h).
//
// The asset's old rows are found through asset_search_rowids (scan_indexes.h)
// rather than by the UNINDEXED asset id column, so a refresh costs O(log N)
// and a first scan of N files stays near-linear. An asset the map does not
// name (every file of a first scan) skips the delete: even a delete that
// finds nothing opens a cursor on the keyword index, which costs more than
// the rest of the refresh. The new row's entry there
// carries the asset's current last_seen_at, so the asset row is written
// first (as the scan does; an asset inserted later passes it on by trigger).
// An asset whose one row already holds the same texts keeps that row: a
// rescan of unchanged files writes nothing to the keyword index.
//
// Thread rule: on the caller's connection and transaction; one thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "catalogue/connection.h"
#include "catalogue/statement.h"
#include "core/result.h"

namespace qv::catalogue {

// Holds the prepared statements of a refresh, for a scan that refreshes many
// assets on one connection. Must not outlive the connection.
class SearchRowWriter {
 public:
  // Prepares the statements (making the scan look-up structures first when
  // they are missing). Returns SQLite's text on failure.
  static Result<SearchRowWriter> prepare(Connection& conn);

  // After a successful refresh the asset has exactly one keyword-index row,
  // holding `path`, also when it had one row per location before.
  Status refresh(std::string_view asset_id, std::string_view file_name, std::string_view path,
                 std::string_view extension);

  // True when the asset has exactly the one keyword-index row a refresh
  // with these values would leave (the refresh would write nothing).
  Result<bool> holds(std::string_view asset_id, std::string_view file_name, std::string_view path,
                     std::string_view extension);

 private:
  struct Listed {
    std::size_t rows = 0;  // the asset's listed keyword rows
    bool same = false;     // the last one holds exactly these texts
  };
  Result<Listed> listed(std::string_view asset_id, std::string_view file_name, std::string_view path,
                        std::string_view tags);

  SearchRowWriter(Statement has_rowids, Statement delete_rows, Statement forget_rowids, Statement insert_row,
                  Statement remember_rowid)
      : has_rowids_(std::move(has_rowids)),
        delete_rows_(std::move(delete_rows)),
        forget_rowids_(std::move(forget_rowids)),
        insert_row_(std::move(insert_row)),
        remember_rowid_(std::move(remember_rowid)) {}

  Statement has_rowids_;
  Statement delete_rows_;
  Statement forget_rowids_;
  Statement insert_row_;
  Statement remember_rowid_;
};

// One refresh with statements prepared for this call alone.
Status refresh_search_row(Connection& conn, std::string_view asset_id, std::string_view file_name,
                          std::string_view path, std::string_view extension);

}  // namespace qv::catalogue
