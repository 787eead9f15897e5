// The catalogue's side of one library's scan: the statements the folder scan
// runs in the committed pieces of a library's scan, and the user's clean-up
// of missing assets. The walk, the asset ids, the asset/location upserts and
// the cutting into pieces belong to the scan in the indexing layer
// (folder_scan.cpp, scan_write_batch.h).
//
// Calling order of one library's scan, on the scan's own connection:
//   1. prepare_library_scan, outside any transaction; ScanPieceWrites::begin.
//   2. Pieces, each one write transaction holding some files, each file
//      whole: per file AssetLookups::location_row, else by_content, then the
//      scan's own upserts and SearchRowWriter::refresh (search_rows.h), and
//      the file's location id noted in kSeenLocationsTable. The scan holds
//      these writes back and runs them for many files together, in file
//      order, flushing before any look-up that would read them and before
//      the piece commits.
//   3. A last piece: end_library_scan, mark_unlocated_assets_missing and,
//      for what the walk could not read, record_scan_error ("read_error",
//      "folder_too_deep", "invalid_name"); commit.
// A failure rolls back only the open piece: the pieces before it stay, and
// the next scan of the library finds their rows by path and does the rest.
// Until the last piece commits, the library's other locations keep their
// `is_current`, so a reader sees each file either as before the scan or as
// after it.
//
// The one-transaction form, which the tests and the bookkeeping benchmark
// use and the scan does not: begin a transaction; begin_library_scan (every
// location not current up front, so no kSeenLocationsTable); the files as in
// step 2; mark_unlocated_assets_missing; commit. It leaves the rows the
// pieces leave.
//
// Asset statuses written here: "missing" (no current location after a scan of
// a library that held it) and "removed" (clean_missing_assets).
//
// Thread rule: the in-transaction operations run on the scan thread's own
// connection; clean_missing_assets opens its own plain connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "catalogue/connection.h"
#include "catalogue/statement.h"
#include "core/result.h"

namespace qv::catalogue {

inline constexpr const char* kScanStage = "scan";
inline constexpr const char* kFolderUnreadableKind = "folder_unreadable";
inline constexpr const char* kFolderUnreadableMessage = "folder is not readable";
inline constexpr const char* kReadErrorKind = "read_error";
// A folder holding file or folder names that are not valid UTF-8, which the
// scan skips; the item's path is that folder.
inline constexpr const char* kInvalidNameKind = "invalid_name";
// A folder whose path is longer than the system can open; the scan skips it
// with everything below it.
inline constexpr const char* kFolderTooDeepKind = "folder_too_deep";
inline constexpr const char* kFolderTooDeepMessage =
    "folder path is longer than the system allows; this folder and everything below it are skipped";

// The page cache, in KiB, that prepare_library_scan (and begin_library_scan)
// gives the scan's connection.
inline constexpr int kScanCacheKib = 64 * 1024;

// An existing asset a file was matched to.
struct AssetMatch {
  std::string asset_id;
  std::optional<std::string> partial_hash;  // absent when null

  bool operator==(const AssetMatch&) const = default;
};

// The one-transaction form's start (see the file comment): every location
// of the library becomes not current (last_seen_at now); then the library's
// unresolved "scan" error items become resolved. Persistent failures are
// recorded again by the scan. Also makes the scan look-up structures when
// missing (scan_indexes.h) and raises the connection's page cache to
// kScanCacheKib for the rest of its life, as prepare_library_scan does.
Status begin_library_scan(Connection& conn, std::string_view library_id);

// The pieces (see the file comment) are there so that a large library's
// writes never hold the write lock for long. What they have seen so far: a
// temporary table (id TEXT PRIMARY KEY) of the connection holding the
// locations of the files this scan has recorded.
inline constexpr const char* kSeenLocationsTable = "temp.scan_seen_locations";

// Makes kSeenLocationsTable when missing; keeps its rows.
Status make_seen_locations_table(Connection& conn);

// Makes the scan look-up structures when missing and drops statistics of a
// catalogue of a few rows (drop_statistics_of_few_rows, connection.h), in
// one write transaction when either must be written; raises the connection's
// page cache to kScanCacheKib for the rest of its life (the scan's connection
// lives for one scan), which keeps a first scan of a large library linear,
// and makes kSeenLocationsTable empty. Requires: no open transaction.
Status prepare_library_scan(Connection& conn);

// How the scan's connection writes while it commits a library's pieces
// (ScanPieceWrites).
//
// Each piece's commit writes every page the piece changed, and the asset and
// location ids are hashes, so near the end of a large first scan a piece of
// 1,024 files touches most pages of every index keyed by them: about 3,600
// pages (14 MB) per piece at 50,000 files. With SQLite's default durability
// every commit waited for that log to reach the disk, and the log, checkpointed
// after nearly every piece and cut back to kWalSizeLimitBytes each time, was
// copied, synced and grown again piece after piece; the disk waits were half
// of a first scan's time.
//
// During the pieces the connection commits without syncing (synchronous
// NORMAL: in write-ahead-log mode a commit is then made durable by the next
// checkpoint's sync; a power cut may lose the last pieces, which the next
// scan writes again, and never damages the catalogue), checkpoints once the
// log holds kScanCheckpointPages, and keeps the log's file at up to
// kScanWalSizeLimitBytes between checkpoints. Other connections keep their own
// settings; the scan's own come back when its pieces end.
inline constexpr int kScanCheckpointPages = 16000;
inline constexpr std::int64_t kScanWalSizeLimitBytes = 128 * 1024 * 1024;

// Applies the settings above to `conn` and restores the connection's own when
// it ends (failures to restore are ignored: the connection is the scan's own
// and closes soon after). Requires: no open transaction at either end (SQLite
// refuses to change the sync level inside one).
class ScanPieceWrites {
 public:
  static Result<ScanPieceWrites> begin(Connection& conn);
  ScanPieceWrites(ScanPieceWrites&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)),
        synchronous_(other.synchronous_),
        checkpoint_pages_(other.checkpoint_pages_),
        wal_size_limit_(other.wal_size_limit_) {}
  ScanPieceWrites& operator=(ScanPieceWrites&&) = delete;
  ~ScanPieceWrites();

 private:
  ScanPieceWrites(Connection* conn, std::int64_t synchronous, std::int64_t checkpoint_pages,
                  std::int64_t wal_size_limit)
      : conn_(conn), synchronous_(synchronous), checkpoint_pages_(checkpoint_pages), wal_size_limit_(wal_size_limit) {}

  Connection* conn_;
  std::int64_t synchronous_;
  std::int64_t checkpoint_pages_;
  std::int64_t wal_size_limit_;
};

// Every current location of the library that kSeenLocationsTable does not
// list becomes not current (last_seen_at now; one already not current keeps
// the time it stopped being current); then the library's unresolved
// "scan" error items become resolved. Together with the pieces this leaves
// the rows begin_library_scan and the same upserts would.
Status end_library_scan(Connection& conn, std::string_view library_id);

// The location row a path look-up found, with its asset.
struct LocationMatch {
  AssetMatch asset;
  std::string location_id;

  bool operator==(const LocationMatch&) const = default;
};

// What the rows found by a path look-up record of their file, so the scan
// can tell a file found just as recorded (it writes nothing for it).
struct RecordedFile {
  bool current = false;  // the location's is_current
  std::string file_name;
  std::optional<std::string> extension;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> file_size;
  std::optional<std::string> modified_at_fs;
  std::string status;
};

// The two look-ups of a file, prepared once per library and run per file.
// Must not outlive the connection.
class AssetLookups {
 public:
  static Result<AssetLookups> prepare(Connection& conn, std::string_view library_id);

  // The asset of a location of this library whose path equals `full_path`
  // exactly (current or not); the first row found.
  Result<std::optional<AssetMatch>> by_location(std::string_view full_path);
  // The same look-up, also naming the location row it found.
  Result<std::optional<LocationMatch>> location_row(std::string_view full_path);
  // The same look-up, also filling `recorded` from the rows it found (left
  // empty when nothing was found, or when a value is not of the type the
  // scan writes).
  Result<std::optional<LocationMatch>> location_row(std::string_view full_path,
                                                    std::optional<RecordedFile>& recorded);

  // An asset of this library with this partial hash, the same file name up to
  // ASCII letter case (SQLite's lower()), and exactly this extension (the
  // empty text matching a null one); the latest `last_seen_at` wins.
  Result<std::optional<AssetMatch>> by_content(std::string_view partial_hash, std::string_view file_name,
                                               std::string_view extension);

 private:
  AssetLookups(std::string library_id, Statement by_location, Statement by_content)
      : library_id_(std::move(library_id)),
        by_location_(std::move(by_location)),
        by_content_(std::move(by_content)) {}

  std::string library_id_;
  Statement by_location_;
  Statement by_content_;
};

// One-off forms of the look-ups.
Result<std::optional<AssetMatch>> query_asset_by_location(Connection& conn, std::string_view library_id,
                                                          std::string_view full_path);
Result<std::optional<AssetMatch>> query_asset_by_content(Connection& conn, std::string_view library_id,
                                                         std::string_view partial_hash, std::string_view file_name,
                                                         std::string_view extension);

// Every asset with a location (current or not) in the library, no current
// location in any library, and a status other than "deleted" and "removed"
// becomes "missing" with last_seen_at now. Returns how many changed (assets
// already missing are written and counted again).
Result<std::uint64_t> mark_unlocated_assets_missing(Connection& conn, std::string_view library_id);

// Upserts the scan error item of (library, path, kind): a new item is "open"
// with attempts 1; an existing one gets the new message, "open" again and one
// more attempt, keeping created_at.
Status record_scan_error(Connection& conn, std::string_view library_id, std::string_view path,
                         std::string_view error_kind, std::string_view message);

// Every "missing" asset without a current location becomes "removed" with
// last_seen_at now; its other rows stay. Returns how many changed.
Result<std::uint64_t> clean_missing_assets(const std::filesystem::path& catalogue_path);
// The same on an open connection.
Result<std::uint64_t> clean_missing_assets(Connection& conn);

}  // namespace qv::catalogue
