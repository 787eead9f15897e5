// The five commands small enough to live beside the dispatcher: the error
// list, the two history lists, copying an asset's path and the selection
// rebuild count. Each list call opens the catalogue named by the database
// status and answers the catalogue's own error text on failure; the catalogue
// bounds the limits (none gives its default, 0 becomes 1, above the ceiling
// becomes the ceiling).
//
// Thread rule: any thread; each call opens its own connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/database_status.h"
#include "core/records/error_item.h"
#include "core/records/recent_history.h"
#include "core/result.h"

namespace qv::app {

// Open error items, newest first: default 100, at most 500.
Result<std::vector<ErrorItem>> list_errors(const DatabaseStatus& database, std::optional<std::uint64_t> limit);

// Recent searches, most recently used first: default 20, at most 100.
Result<std::vector<RecentSearch>> list_recent_searches(const DatabaseStatus& database,
                                                       std::optional<std::uint64_t> limit);

// Recent views of assets still visible, newest first: default 12, at most 50.
Result<std::vector<RecentAssetView>> list_recent_asset_views(const DatabaseStatus& database,
                                                             std::optional<std::uint64_t> limit);

// The asset's current file path; "asset path not found" when it has no
// location in an active library or is deleted, missing or removed. Touches no
// clipboard: the page copies the text it receives.
Result<std::string> copy_asset_path(const DatabaseStatus& database, const std::string& asset_id);

// The number of ids, duplicates counted. Touches nothing else.
std::uint64_t count_rebuild_selection(const std::vector<std::string>& asset_ids);

// A count as the catalogue's signed limits take it: counts beyond the signed
// range saturate (they are above every ceiling), so they can never read as
// negative and fall back to a default.
std::optional<std::int64_t> catalogue_limit(std::optional<std::uint64_t> count);

}  // namespace qv::app
