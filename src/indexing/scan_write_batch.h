// The asset and location upserts of a library's scan, held back and written
// a batch of files at a time: each kind in one statement, then the batch's
// keyword-index refreshes in file order, and the written locations noted in
// the scan's seen-locations table (scan_bookkeeping.h). Used by the folder
// scan inside each of its committed pieces.
//
// Why: `assets` and `asset_locations` carry triggers that write the trigram
// tables (FTS5), so every upsert runs under a statement savepoint, and FTS5
// writes its pending terms out as a new segment at each savepoint. One
// upsert per file left one segment per file in each trigram table and in
// the keyword index, and their merges made a first scan slow and worse than
// linear. A batch leaves one segment per table per batch.
//
// Invariants (what keeps the catalogue as the file-by-file order left it):
//   1. The rows are written in the order the files were added, the asset
//      upsert of a batch before its location upsert, and each file's
//      keyword-index refresh after both, so rowids, keyword-index rowids
//      and map entries come out as they did file by file.
//   2. A look-up never runs against a catalogue the batch would change: the
//      scan flushes first when a look-up found an asset or location row the
//      batch writes, when the batch holds the location a path look-up's path
//      names, or when it holds a file with the signature, file name (as
//      the look-up folds its case) and extension a content look-up asks for
//      (holds_asset, holds_location, holds_content). Without those the
//      look-up's rows are untouched by the batch. Files that only share a
//      signature (one size, written in one second) do not flush, so the
//      batch keeps its size.
//   3. One difference remains: datetime('now') is read once per statement,
//      so the files of one batch share the second the batch was written in.
//
// Thread rule: on the scan's connection and transaction; one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "catalogue/connection.h"
#include "catalogue/search_rows.h"
#include "catalogue/statement.h"
#include "core/result.h"

namespace qv::indexing {

// One file's upserts, as the scan binds them.
struct FileRows {
  std::string asset_id;
  std::string file_name;
  std::string extension;
  std::string mime_type;
  std::int64_t file_size = 0;
  std::optional<std::string> modified_at_fs;
  std::string signature;  // the asset's partial_hash
  std::string location_id;
  std::string library_id;
  std::string path;
};

// Must not outlive the connection.
class ScanWriteBatch {
 public:
  // Files per batch. Fewer, larger segments also mean fewer merges as the
  // library grows (measured: 50,000 files cost 12.4x 5,000 at 1,024 files
  // per batch, 10.8x at 4,096); beyond this FTS5 writes its pending terms out
  // by itself (past 1 MiB by default), so larger batches gain little.
  static constexpr std::size_t kFilesPerBatch = 4096;

  // Makes the connection's temporary batch table when missing, empties it
  // and prepares the statements. Returns SQLite's text on failure.
  static Result<ScanWriteBatch> prepare(catalogue::Connection& conn);

  std::size_t held() const { return held_.size(); }
  bool holds_asset(const std::string& asset_id) const { return assets_.count(asset_id) > 0; }
  bool holds_location(const std::string& location_id) const { return locations_.count(location_id) > 0; }
  bool holds_content(const std::string& signature, const std::string& file_name,
                     const std::string& extension) const {
    return contents_.count(content_key(signature, file_name, extension)) > 0;
  }

  // Holds one file's rows; writes the batch when it is full.
  Status add(FileRows rows);

  // A file whose asset and location rows already hold what the upserts
  // would write (the caller compared them; the batch holds neither its
  // asset nor its location, so the catalogue shows them as the file order
  // leaves them): when its keyword row holds the same texts too, the file
  // changes nothing and only its location is noted seen; otherwise it is
  // added as by add. Saves a rescan of unchanged files the batch's writes.
  Status add_unchanged(FileRows rows);

  // Writes every held file (invariant 1) and empties the batch. On failure
  // the caller's transaction must roll back: part of the batch may be
  // written.
  Status flush();

 private:
  // Two files whose content look-ups could find each other's asset share
  // a key. The name is folded as SQLite's lower() folds it: ASCII letters
  // only, unless this SQLite folds more (an ICU build), when every name
  // with a byte outside ASCII shares one key, which only flushes more.
  std::string content_key(const std::string& signature, const std::string& file_name,
                          const std::string& extension) const;

  ScanWriteBatch(bool lower_is_ascii, catalogue::SearchRowWriter search_rows, catalogue::Statement hold,
                 catalogue::Statement upsert_assets, catalogue::Statement upsert_locations,
                 catalogue::Statement note_seen, catalogue::Statement note_one_seen, catalogue::Statement empty)
      : lower_is_ascii_(lower_is_ascii),
        search_rows_(std::move(search_rows)),
        hold_(std::move(hold)),
        upsert_assets_(std::move(upsert_assets)),
        upsert_locations_(std::move(upsert_locations)),
        note_seen_(std::move(note_seen)),
        note_one_seen_(std::move(note_one_seen)),
        empty_(std::move(empty)) {}

  bool lower_is_ascii_;
  catalogue::SearchRowWriter search_rows_;
  catalogue::Statement hold_;
  catalogue::Statement upsert_assets_;
  catalogue::Statement upsert_locations_;
  catalogue::Statement note_seen_;
  catalogue::Statement note_one_seen_;
  catalogue::Statement empty_;
  std::vector<FileRows> held_;
  std::unordered_set<std::string> assets_;
  std::unordered_set<std::string> locations_;
  std::unordered_set<std::string> contents_;  // content_key of each held file
};

}  // namespace qv::indexing
