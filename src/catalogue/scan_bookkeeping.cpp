// The catalogue's side of a library scan; see scan_bookkeeping.h.
#include "catalogue/scan_bookkeeping.h"

#include "catalogue/query.h"
#include "catalogue/scan_indexes.h"
#include "catalogue/transaction.h"
#include "core/ids.h"

namespace qv::catalogue {
namespace {

// Both look-ups run once per file, so each names its indexes and keeps its
// join order (INDEXED BY, CROSS JOIN): the rows found by the file's own key,
// then the asset or locations of each by key. Left free, statistics taken
// from a catalogue of a few rows (a one-file library scanned first) make
// SQLite judge a pass over a table cheaper than any index: a pass over every
// location and asset, or every asset in seen order, for each file, which
// made the next library's first scan grow with the square of its files.
//
// Columns 0-2 name the match; the rest are what the rows record.
constexpr std::string_view kByLocationSql =
    "SELECT a.id, a.partial_hash, l.id, l.is_current, a.file_name, a.extension, a.mime_type, a.file_size,"
    " a.modified_at_fs, a.status FROM asset_locations l INDEXED BY idx_asset_locations_path"
    " CROSS JOIN assets a INDEXED BY sqlite_autoindex_assets_1 ON a.id = l.asset_id "
    "WHERE l.library_id = ?1 AND l.path = ?2 LIMIT 1";

// The assets of the signature, name and extension at once through the
// content index (scan_indexes.h), then their locations in the library.
constexpr std::string_view kByContentSql =
    "SELECT a.id, a.partial_hash FROM assets a INDEXED BY assets_content_lookup"
    " CROSS JOIN asset_locations l INDEXED BY idx_asset_locations_asset_id ON l.asset_id = a.id "
    "WHERE l.library_id = ?1 AND a.partial_hash = ?2 AND lower(a.file_name) = lower(?3) "
    "AND COALESCE(a.extension, '') = ?4 "
    "ORDER BY a.last_seen_at DESC LIMIT 1";

// Columns 3-9 of a location look-up's row; false when a value is not of the
// type the scan writes (then the row is never taken as unchanged).
bool read_recorded(const Row& row, RecordedFile& into) {
  auto current = row.try_get<std::int64_t>(3);
  auto file_name = row.try_get<std::string>(4);
  auto extension = row.try_get<std::optional<std::string>>(5);
  auto mime_type = row.try_get<std::optional<std::string>>(6);
  auto file_size = row.try_get<std::optional<std::int64_t>>(7);
  auto modified = row.try_get<std::optional<std::string>>(8);
  auto status = row.try_get<std::string>(9);
  if (!current.ok() || !file_name.ok() || !extension.ok() || !mime_type.ok() || !file_size.ok() || !modified.ok() ||
      !status.ok()) {
    return false;
  }
  into.current = *current == 1;
  into.file_name = std::move(file_name).value();
  into.extension = std::move(extension).value();
  into.mime_type = std::move(mime_type).value();
  into.file_size = *file_size;
  into.modified_at_fs = std::move(modified).value();
  into.status = std::move(status).value();
  return true;
}

// The first row's asset (columns 0 and 1) and, when `location_id` is given,
// its column 2; with `recorded`, also what the rows record (columns 3-9),
// when readable.
Result<std::optional<AssetMatch>> first_match(Statement& stmt, Params params,
                                              std::string* location_id = nullptr,
                                              std::optional<RecordedFile>* recorded = nullptr) {
  QV_TRY_STATUS(stmt.bind_all(params));
  auto has_row = stmt.step();
  std::optional<AssetMatch> match;
  if (has_row.ok() && *has_row) {
    Row row = stmt.row();
    auto id = row.try_get<std::string>(0);
    auto hash = row.try_get<std::optional<std::string>>(1);
    if (!id.ok() || !hash.ok()) {
      stmt.reset();
      return fail(!id.ok() ? id.error() : hash.error());
    }
    if (location_id != nullptr) {
      auto location = row.try_get<std::string>(2);
      if (!location.ok()) {
        stmt.reset();
        return fail(location.error());
      }
      *location_id = std::move(location).value();
    }
    if (recorded != nullptr) {
      RecordedFile rows;
      if (read_recorded(row, rows)) *recorded = std::move(rows);
    }
    match = AssetMatch{std::move(id).value(), std::move(hash).value()};
  }
  stmt.reset();
  if (!has_row.ok()) return std::move(has_row).take_error();
  return match;
}

Status resolve_scan_errors(Connection& conn, std::string_view library_id) {
  QV_TRY_STATUS(execute(conn,
                        "UPDATE error_items SET status = 'resolved', updated_at = datetime('now') "
                        "WHERE library_id = ?1 AND stage = 'scan' AND status <> 'resolved'",
                        {library_id}));
  return {};
}

// A first scan inserts into every asset and location index at random places
// (ids are hashes); with SQLite's default 2 MiB cache the pages of a large
// library fall out between two files, and each file then pays for page reads
// and spills. The cache grows only as pages are used.
Status raise_scan_cache(Connection& conn) {
  return execute_batch(conn, "PRAGMA cache_size = -" + std::to_string(kScanCacheKib));
}

}  // namespace

Status begin_library_scan(Connection& conn, std::string_view library_id) {
  QV_TRY_STATUS(prepare_scan_indexes(conn));
  QV_TRY_STATUS(raise_scan_cache(conn));
  QV_TRY_STATUS(execute(conn,
                        "UPDATE asset_locations SET is_current = 0, last_seen_at = datetime('now') "
                        "WHERE library_id = ?1",
                        {library_id}));
  return resolve_scan_errors(conn, library_id);
}

Status make_seen_locations_table(Connection& conn) {
  return execute_batch(conn, std::string("CREATE TEMP TABLE IF NOT EXISTS ") + kSeenLocationsTable +
                                 " (id TEXT PRIMARY KEY)");
}

Status prepare_library_scan(Connection& conn) {
  QV_TRY_STATUS(in_write_transaction(conn, [&]() -> Status {
    QV_TRY_STATUS(drop_statistics_of_few_rows(conn));
    return prepare_scan_indexes(conn);
  }));
  QV_TRY_STATUS(raise_scan_cache(conn));
  QV_TRY_STATUS(make_seen_locations_table(conn));
  QV_TRY_STATUS(execute(conn, std::string("DELETE FROM ") + kSeenLocationsTable));
  return {};
}

Result<ScanPieceWrites> ScanPieceWrites::begin(Connection& conn) {
  QV_TRY(auto synchronous, query_value<std::int64_t>(conn, "PRAGMA synchronous"));
  QV_TRY(auto checkpoint_pages, query_value<std::int64_t>(conn, "PRAGMA wal_autocheckpoint"));
  QV_TRY(auto wal_size_limit, query_value<std::int64_t>(conn, "PRAGMA journal_size_limit"));
  QV_TRY_STATUS(execute_batch(conn, "PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = " +
                                        std::to_string(kScanCheckpointPages) + "; PRAGMA journal_size_limit = " +
                                        std::to_string(kScanWalSizeLimitBytes) + ";"));
  return ScanPieceWrites(&conn, synchronous, checkpoint_pages, wal_size_limit);
}

ScanPieceWrites::~ScanPieceWrites() {
  if (conn_ == nullptr) return;
  (void)execute_batch(*conn_, "PRAGMA synchronous = " + std::to_string(synchronous_) +
                                  "; PRAGMA wal_autocheckpoint = " + std::to_string(checkpoint_pages_) +
                                  "; PRAGMA journal_size_limit = " + std::to_string(wal_size_limit_) + ";");
}

Status end_library_scan(Connection& conn, std::string_view library_id) {
  QV_TRY_STATUS(execute(conn,
                        std::string("UPDATE asset_locations SET is_current = 0, last_seen_at = datetime('now') "
                                    "WHERE library_id = ?1 AND is_current = 1 AND id NOT IN (SELECT id FROM ") +
                            kSeenLocationsTable + ")",
                        {library_id}));
  return resolve_scan_errors(conn, library_id);
}

Result<AssetLookups> AssetLookups::prepare(Connection& conn, std::string_view library_id) {
  QV_TRY_STATUS(prepare_scan_indexes(conn));
  QV_TRY(Statement by_location, Statement::prepare(conn, kByLocationSql));
  QV_TRY(Statement by_content, Statement::prepare(conn, kByContentSql));
  return AssetLookups(std::string(library_id), std::move(by_location), std::move(by_content));
}

Result<std::optional<AssetMatch>> AssetLookups::by_location(std::string_view full_path) {
  return first_match(by_location_, {library_id_, full_path});
}

Result<std::optional<LocationMatch>> AssetLookups::location_row(std::string_view full_path) {
  std::string location_id;
  QV_TRY(auto asset, first_match(by_location_, {library_id_, full_path}, &location_id));
  if (!asset) return std::optional<LocationMatch>();
  return std::optional<LocationMatch>(LocationMatch{std::move(*asset), std::move(location_id)});
}

Result<std::optional<LocationMatch>> AssetLookups::location_row(std::string_view full_path,
                                                                std::optional<RecordedFile>& recorded) {
  std::string location_id;
  recorded.reset();
  QV_TRY(auto asset, first_match(by_location_, {library_id_, full_path}, &location_id, &recorded));
  if (!asset) return std::optional<LocationMatch>();
  return std::optional<LocationMatch>(LocationMatch{std::move(*asset), std::move(location_id)});
}

Result<std::optional<AssetMatch>> AssetLookups::by_content(std::string_view partial_hash,
                                                           std::string_view file_name,
                                                           std::string_view extension) {
  return first_match(by_content_, {library_id_, partial_hash, file_name, extension});
}

Result<std::optional<AssetMatch>> query_asset_by_location(Connection& conn, std::string_view library_id,
                                                          std::string_view full_path) {
  QV_TRY(AssetLookups lookups, AssetLookups::prepare(conn, library_id));
  return lookups.by_location(full_path);
}

Result<std::optional<AssetMatch>> query_asset_by_content(Connection& conn, std::string_view library_id,
                                                         std::string_view partial_hash, std::string_view file_name,
                                                         std::string_view extension) {
  QV_TRY(AssetLookups lookups, AssetLookups::prepare(conn, library_id));
  return lookups.by_content(partial_hash, file_name, extension);
}

Result<std::uint64_t> mark_unlocated_assets_missing(Connection& conn, std::string_view library_id) {
  return execute(conn,
                 "UPDATE assets SET status = 'missing', last_seen_at = datetime('now') "
                 "WHERE id IN (SELECT asset_id FROM asset_locations WHERE library_id = ?1) "
                 "AND status NOT IN ('deleted', 'removed') "
                 "AND NOT EXISTS (SELECT 1 FROM asset_locations cur "
                 "                WHERE cur.asset_id = assets.id AND cur.is_current = 1)",
                 {library_id});
}

Status record_scan_error(Connection& conn, std::string_view library_id, std::string_view path,
                         std::string_view error_kind, std::string_view message) {
  QV_TRY_STATUS(execute(conn,
      "INSERT INTO error_items (id, library_id, asset_id, path, stage, error_kind, message, status, attempts, "
      "created_at, updated_at) "
      "VALUES (?1, ?2, NULL, ?3, 'scan', ?4, ?5, 'open', 1, datetime('now'), datetime('now')) "
      "ON CONFLICT(id) DO UPDATE SET message = excluded.message, status = 'open', "
      "attempts = error_items.attempts + 1, updated_at = excluded.updated_at",
      {make_scan_error_id(library_id, path, error_kind), library_id, path, error_kind, message}));
  return {};
}

Result<std::uint64_t> clean_missing_assets(Connection& conn) {
  return execute(conn,
                 "UPDATE assets SET status = 'removed', last_seen_at = datetime('now') "
                 "WHERE status = 'missing' "
                 "AND NOT EXISTS (SELECT 1 FROM asset_locations cur "
                 "                WHERE cur.asset_id = assets.id AND cur.is_current = 1)");
}

Result<std::uint64_t> clean_missing_assets(const std::filesystem::path& catalogue_path) {
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return clean_missing_assets(conn);
}

}  // namespace qv::catalogue
