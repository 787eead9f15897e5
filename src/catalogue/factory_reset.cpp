// The factory reset; see factory_reset.h.
#include "catalogue/factory_reset.h"

#include <cstdint>

#include "catalogue/connection.h"
#include "catalogue/query.h"
#include "catalogue/transaction.h"

namespace qv::catalogue {

Status factory_reset_catalogue(Connection& conn) {
  QV_TRY_STATUS(in_write_transaction(conn, [&conn]() -> Status {
    QV_TRY_STATUS(execute_batch(conn,
                         "DELETE FROM collection_assets;"
                         "DELETE FROM collections;"
                         "DELETE FROM recent_asset_views;"
                         "DELETE FROM recent_searches;"
                         "DELETE FROM error_items;"
                         "DELETE FROM library_watch_events;"
                         "DELETE FROM thumbnails;"
                         "DELETE FROM embeddings;"
                         "DELETE FROM index_jobs;"
                         "DELETE FROM asset_search;"
                         "DELETE FROM asset_locations;"
                         "DELETE FROM assets;"
                         "DELETE FROM libraries;"
                         "DELETE FROM settings;"));
    // The keyword index's side table goes with the index it mirrors; it
    // exists only once start-up or a scan has made it.
    QV_TRY(std::int64_t side_tables,
           query_value<std::int64_t>(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = "
                                           "'asset_search_rowids'"));
    if (side_tables > 0) QV_TRY_STATUS(execute_batch(conn, "DELETE FROM asset_search_rowids;"));
    return {};
  }));
  // Copies the log into the file and truncates it; a reader elsewhere can
  // keep it from finishing, which does not undo the reset.
  (void)execute_batch(conn, "PRAGMA wal_checkpoint(TRUNCATE);");
  return {};
}

Status factory_reset_catalogue(const std::filesystem::path& catalogue_path) {
  QV_TRY(Connection conn, open_connection(catalogue_path));
  return factory_reset_catalogue(conn);
}

}  // namespace qv::catalogue
