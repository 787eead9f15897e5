// The factory reset; see factory_reset.h.
#include "catalogue/factory_reset.h"

#include "catalogue/connection.h"
#include "catalogue/query.h"
#include "catalogue/transaction.h"

namespace qv::catalogue {

Status factory_reset_catalogue(Connection& conn) {
  QV_TRY_STATUS(in_transaction(conn, [&conn] {
    return execute_batch(conn,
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
                         "DELETE FROM settings;");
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
