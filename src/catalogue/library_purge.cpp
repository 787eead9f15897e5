// Removal and purge of libraries; see library_purge.h.
#include "catalogue/library_purge.h"

#include "catalogue/connection.h"
#include "catalogue/library_set.h"
#include "catalogue/query.h"
#include "catalogue/transaction.h"

namespace qv::catalogue {
namespace {

// The library statuses that keep their assets (invariant 2). A purge acts on
// every other status, not only on "paused": libraries removed earlier have
// their leftover assets dropped again.
#define QV_HOLDING_LIBRARY_STATUSES "('active', 'missing')"

// Assets current in library ?1 and not current in another holding library.
constexpr std::string_view kLibraryOnlyAssets =
    "SELECT DISTINCT l.asset_id FROM asset_locations l "
    "WHERE l.library_id = ?1 AND l.is_current = 1 "
    "AND NOT EXISTS (SELECT 1 FROM asset_locations o JOIN libraries ol ON ol.id = o.library_id "
    "                WHERE o.asset_id = l.asset_id AND o.is_current = 1 AND o.library_id <> ?1 "
    "                AND ol.status IN " QV_HOLDING_LIBRARY_STATUSES ")";

// Assets located in a purged library and not current in a holding library.
constexpr std::string_view kInactiveOnlyAssets =
    "SELECT DISTINCT l.asset_id FROM asset_locations l JOIN libraries lib ON lib.id = l.library_id "
    "WHERE lib.status NOT IN " QV_HOLDING_LIBRARY_STATUSES " "
    "AND NOT EXISTS (SELECT 1 FROM asset_locations c JOIN libraries cl ON cl.id = c.library_id "
    "                WHERE c.asset_id = l.asset_id AND c.is_current = 1 "
    "                AND cl.status IN " QV_HOLDING_LIBRARY_STATUSES ")";

// Selects the ids of libraries outside the holding statuses, such as "paused" and "removed" ones.
// It is pasted into larger statements as a subquery and evaluated afresh each time, so it reflects
// the statuses at that moment rather than a stored list.
constexpr std::string_view kPurgedLibraryIds =
    "SELECT id FROM libraries WHERE status NOT IN " QV_HOLDING_LIBRARY_STATUSES;

#undef QV_HOLDING_LIBRARY_STATUSES

// Runs the same set query twice, once for the ids and once as the subquery that picks their
// thumbnails. Both runs get the same `params`, so a ?1 in the set means the same library in each.
Result<LibraryFiles> list_files(Connection& conn, std::string_view asset_set_sql, Params params) {
  LibraryFiles files;
  auto read_text = [](Row& row) { return row.try_get<std::string>(0); };
  // The ordering is appended to the text, so a set query passed in here must not end in its own
  // ORDER BY or a semicolon.
  QV_TRY(files.asset_ids, query_rows(conn, std::string(asset_set_sql) + " ORDER BY 1", params, read_text));
  QV_TRY(files.thumbnail_paths,
         query_rows(conn,
                    "SELECT DISTINCT thumb_path FROM thumbnails WHERE asset_id IN (" + std::string(asset_set_sql) +
                        ") ORDER BY 1",
                    params, read_text));
  return files;
}

// Makes the temporary id table (absent or left over) empty and fills it.
Status fill_asset_set(Connection& conn, std::string_view table, std::string_view asset_set_sql, Params params) {
  // A table name cannot be a bound parameter, so it becomes part of the SQL text; the callers in
  // this file pass fixed literals.
  const std::string name(table);
  // A temporary table lives as long as its connection, so a second call on the same connection
  // finds the ids of the first. Without the DELETE, removing library A and then B would strip the
  // search data of A's assets again, even if they had since come back.
  QV_TRY_STATUS(execute_batch(conn, "CREATE TEMP TABLE IF NOT EXISTS " + name +
                                        " (asset_id TEXT PRIMARY KEY); DELETE FROM " + name + ";"));
  QV_TRY_STATUS(execute(conn, "INSERT OR IGNORE INTO " + name + " (asset_id) " + std::string(asset_set_sql), params));
  return {};
}

// Deletes the search data of the assets listed in `table`, child tables in
// the order the catalogue has always used.
Status drop_asset_search_data(Connection& conn, std::string_view table) {
  // One shared condition fits every table of the loop because each has an `asset_id` column.
  const std::string listed = " WHERE asset_id IN (SELECT asset_id FROM " + std::string(table) + ")";
  // Only jobs tied to a listed asset go here. A library's scan job is found by its own id, "scan-"
  // plus the library id, and the callers delete it separately.
  for (const char* target : {"thumbnails", "embeddings", "index_jobs", "recent_asset_views", "collection_assets"}) {
    QV_TRY_STATUS(execute(conn, "DELETE FROM " + std::string(target) + listed));
  }
  return {};
}

}  // namespace

// Keeps the order of `thumbnail_paths`: "", "a.jpg", "b.jpg" gives "a.jpg", "b.jpg".
std::vector<std::string> LibraryFiles::deletable_thumbnail_paths() const {
  std::vector<std::string> paths;
  for (const std::string& path : thumbnail_paths) {
    if (!path.empty()) paths.push_back(path);
  }
  return paths;
}

Result<LibraryFiles> list_library_only_files(Connection& conn, std::string_view library_id) {
  return list_files(conn, kLibraryOnlyAssets, {library_id});
}

Result<LibraryFiles> list_library_only_files(const std::filesystem::path& catalogue_path, std::string_view library_id) {
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return list_library_only_files(conn, library_id);
}

// The steps depend on their order: the asset set is read while the locations are still current,
// the locations are then cleared, and only after that can assets without a current location be
// recognised.
Status remove_library(Connection& conn, std::string_view library_id) {
  return in_write_transaction(conn, [&]() -> Status {
    // Must come first, because the set query looks for `is_current = 1` in this library; after the
    // location update below it would select nothing and no search data would be dropped.
    QV_TRY_STATUS(fill_asset_set(conn, "removed_library_asset_ids", kLibraryOnlyAssets, {library_id}));
    QV_TRY_STATUS(execute(conn, "UPDATE libraries SET status = 'removed', updated_at = datetime('now') WHERE id = ?1",
                          {library_id}));
    QV_TRY_STATUS(execute(conn,
                          "UPDATE asset_locations SET is_current = 0, last_seen_at = datetime('now') "
                          "WHERE library_id = ?1",
                          {library_id}));
    // Looks at the whole catalogue and ignores library statuses. An asset that is still current in
    // a paused library therefore keeps its status here, although it is in the temporary set and
    // loses its search data below.
    QV_TRY_STATUS(execute(conn,
                          "UPDATE assets SET status = 'removed', last_seen_at = datetime('now') "
                          "WHERE NOT EXISTS (SELECT 1 FROM asset_locations cur "
                          "                  WHERE cur.asset_id = assets.id AND cur.is_current = 1)"));
    // Works from the stored ids, since the query that produced them no longer finds these assets.
    QV_TRY_STATUS(drop_asset_search_data(conn, "removed_library_asset_ids"));
    // The scan job's id is built from the library id: library "lib7" has the job "scan-lib7".
    QV_TRY_STATUS(execute(conn, "DELETE FROM index_jobs WHERE id = 'scan-' || ?1", {library_id}));
    // Items already resolved are skipped, so their `updated_at` keeps the time they were resolved.
    QV_TRY_STATUS(execute(conn,
                          "UPDATE error_items SET status = 'resolved', updated_at = datetime('now') "
                          "WHERE library_id = ?1 AND status <> 'resolved'",
                          {library_id}));
    return {};
  });
}

Status remove_library(const std::filesystem::path& catalogue_path, std::string_view library_id) {
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return remove_library(conn, library_id);
}

Result<LibraryFiles> list_inactive_library_files(Connection& conn) {
  QV_TRY(bool any_paused, has_paused_libraries(conn));
  // Only a paused library opens this gate. With removed libraries alone the lists are empty, but
  // once one library is paused, the query also covers leftovers of libraries removed earlier. The
  // purge has the same gate, so both act on the same occasions.
  if (!any_paused) return LibraryFiles{};
  return list_files(conn, kInactiveOnlyAssets, {});
}

Result<LibraryFiles> list_inactive_library_files(const std::filesystem::path& catalogue_path) {
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return list_inactive_library_files(conn);
}

Result<std::vector<std::string>> list_all_asset_ids(const std::filesystem::path& catalogue_path) {
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return query_rows(conn, "SELECT id FROM assets ORDER BY id", {},
                    [](Row& row) { return row.try_get<std::string>(0); });
}

// A successful purge leaves no library paused, so calling it again returns at the check below
// without writing until another library is paused.
Status purge_inactive_libraries(Connection& conn) {
  QV_TRY(bool any_paused, has_paused_libraries(conn));
  if (!any_paused) return {};
  const std::string purged_ids(kPurgedLibraryIds);
  return in_write_transaction(conn, [&]() -> Status {
    // Filled before any status changes, so the assets of the libraries about
    // to become "removed" are included.
    QV_TRY_STATUS(fill_asset_set(conn, "inactive_library_asset_ids", kInactiveOnlyAssets, {}));
    // Limited to current locations, so those that ended earlier keep their `last_seen_at`;
    // remove_library, by contrast, restamps all locations of its library.
    QV_TRY_STATUS(execute(conn,
                          "UPDATE asset_locations SET is_current = 0, last_seen_at = datetime('now') "
                          "WHERE is_current = 1 AND library_id IN (" + purged_ids + ")"));
    // Scan jobs and error items are chosen by the same set of libraries, so
    // they go before the statuses change (the set is unchanged by it anyway:
    // "removed" stays outside the holding statuses).
    QV_TRY_STATUS(execute(conn, "DELETE FROM index_jobs WHERE id IN (SELECT 'scan-' || id FROM (" + purged_ids + "))"));
    // The subquery also matches libraries that were already removed, so their `updated_at` is
    // renewed as well.
    QV_TRY_STATUS(execute(conn, "UPDATE libraries SET status = 'removed', updated_at = datetime('now') "
                                "WHERE id IN (" + purged_ids + ")"));
    // Uses the stored set instead of searching for assets without a current location, as
    // remove_library does, so assets outside the set keep their status.
    QV_TRY_STATUS(execute(conn,
                          "UPDATE assets SET status = 'removed', last_seen_at = datetime('now') "
                          "WHERE id IN (SELECT asset_id FROM inactive_library_asset_ids)"));
    QV_TRY_STATUS(drop_asset_search_data(conn, "inactive_library_asset_ids"));
    // The subquery still finds the purged libraries after they became "removed". The second
    // condition adds items that name a dropped asset but are not filed under one of those
    // libraries.
    QV_TRY_STATUS(execute(conn,
                          "UPDATE error_items SET status = 'resolved', updated_at = datetime('now') "
                          "WHERE status <> 'resolved' AND (library_id IN (" + purged_ids + ") "
                          "OR asset_id IN (SELECT asset_id FROM inactive_library_asset_ids))"));
    return {};
  });
}

Status purge_inactive_libraries(const std::filesystem::path& catalogue_path) {
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return purge_inactive_libraries(conn);
}

}  // namespace qv::catalogue
