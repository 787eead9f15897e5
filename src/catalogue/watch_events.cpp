// Watch-event log and rescan samples; see watch_events.h.
#include "catalogue/watch_events.h"

#include "catalogue/connection.h"
#include "catalogue/list_limit.h"
#include "catalogue/query.h"
#include "catalogue/transaction.h"
#include "core/ids.h"

namespace qv::catalogue {

Status record_watch_event(Connection& conn, std::string_view library_id, std::string_view path,
                          std::string_view event_kind, std::string_view status) {
  // The id is made from the library, path and kind, so a repeat of the same change meets its own
  // row and takes the conflict branch. That branch leaves those three columns alone, as they are
  // what the id stands for; `excluded` names the values the insert would have written.
  QV_TRY_STATUS(execute(conn,
      "INSERT INTO library_watch_events (id, library_id, path, event_kind, status, created_at, processed_at, error) "
      "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'), NULL, NULL) "
      "ON CONFLICT(id) DO UPDATE SET status = excluded.status, created_at = excluded.created_at, "
      "processed_at = NULL, error = NULL",
      {make_watch_event_id(library_id, path, event_kind), library_id, path, event_kind, status}));
  return {};
}

Status record_watch_event(const std::filesystem::path& catalogue_path, std::string_view library_id,
                          std::string_view path, std::string_view event_kind, std::string_view status) {
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return record_watch_event(conn, library_id, path, event_kind, status);
}

Status record_watch_events(const std::filesystem::path& catalogue_path, const std::vector<WatchEventRecord>& events,
                           std::string_view status) {
  // Returns before the catalogue is opened, so an empty burst takes no write lock and reports no
  // error even when the file cannot be opened.
  if (events.empty()) return {};
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  // The body returns success whatever happens to single events, so in_write_transaction goes on to
  // commit. With three events of which the second names a missing library, the first and third are
  // stored.
  return in_write_transaction(conn, [&]() -> Status {
    for (const auto& event : events) {
      // A failed statement leaves the transaction open and the rows before it kept.
      (void)record_watch_event(conn, event.library_id, event.path, event.event_kind, status);
    }
    return {};
  });
}

// Relies on the select order of list_rescan_paths: path, then partial hash. A null path fails the
// row, while a null hash is an ordinary absent value.
Result<RescanPath> map_rescan_path_row(Row& row) {
  QV_TRY(auto path, row.try_get<std::string>(0));
  QV_TRY(auto partial_hash, row.try_get<std::optional<std::string>>(1));
  return RescanPath{std::move(path), std::move(partial_hash)};
}

// An asset with two current locations gives two entries, and both count towards the limit. INDEXED
// BY is a demand, not a hint: SQLite refuses to prepare the query if a named index is missing, so
// a schema change must keep both. CROSS JOIN keeps the locations as the outer loop.
Result<std::vector<RescanPath>> list_rescan_paths(Connection& conn, std::string_view library_id, std::int64_t limit) {
  // Bounded before binding because SQLite reads a negative LIMIT as no limit: -1 would return the
  // whole library, but 32 is bound instead.
  const std::int64_t bounded = bound_list_limit(limit, ListLimitRule{32, 64});
  // The library's current locations, each one's asset by key, then sorted:
  // pinned, as statistics taken from a catalogue of one asset made SQLite
  // walk every asset in seen order with a pass over all locations for each.
  return query_rows(conn,
                    "SELECT l.path, a.partial_hash FROM asset_locations l"
                    " INDEXED BY idx_asset_locations_current_library_asset"
                    " CROSS JOIN assets a INDEXED BY sqlite_autoindex_assets_1 ON a.id = l.asset_id "
                    "WHERE l.library_id = ?1 AND l.is_current = 1 AND a.status NOT IN ('deleted', 'removed') "
                    "ORDER BY a.last_seen_at DESC LIMIT ?2",
                    {library_id, bounded}, [](Row& row) { return map_rescan_path_row(row); });
}

Result<std::vector<RescanPath>> list_rescan_paths(const std::filesystem::path& catalogue_path,
                                                  std::string_view library_id, std::int64_t limit) {
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return list_rescan_paths(conn, library_id, limit);
}

}  // namespace qv::catalogue
