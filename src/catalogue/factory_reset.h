// The factory reset of the catalogue: every user table emptied, the schema,
// the migration records and the three model tables kept. The application
// core's reset command calls it after stopping background work.
#pragma once

#include <filesystem>

#include "catalogue/connection.h"
#include "core/result.h"

namespace qv::catalogue {

// On a configured connection, in one deferred transaction, deletes every row
// of collection_assets, collections, recent_asset_views, recent_searches,
// error_items, library_watch_events, thumbnails, embeddings, index_jobs,
// asset_search, asset_locations, assets, libraries and settings (children
// before parents) and, when it exists, the keyword index's rowid map
// asset_search_rowids (scan_indexes.h), commits, then runs "PRAGMA wal_checkpoint(TRUNCATE);"
// whose outcome is ignored (a reader elsewhere only leaves the log untruncated).
// A failure rolls back and returns SQLite's message.
Status factory_reset_catalogue(const std::filesystem::path& catalogue_path);
// The same on an open connection from open_connection.
Status factory_reset_catalogue(Connection& conn);

}  // namespace qv::catalogue
