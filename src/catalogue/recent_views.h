// The asset view history of the home screen: one row per asset in
// `recent_asset_views`, the newest 50 kept, listed only while the asset is
// visible (asset_rows.h). The application core records a view when the user
// opens an asset and lists the history on request.
//
// Rows of assets that stop being visible are skipped, not deleted: they
// reappear with their old time when the asset becomes visible again.
// Thread rule: each call uses its own connection; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/connection.h"
#include "core/records/recent_history.h"
#include "core/result.h"

namespace qv::catalogue {

inline constexpr std::int64_t kRecentViewsKept = 50;
inline constexpr std::int64_t kDefaultRecentViewsLimit = 12;
inline constexpr std::int64_t kMaxRecentViewsLimit = 50;

// Entries newest `viewed_at` first, one per qualifying location of each
// visible viewed asset (so an asset at two current paths gives two entries,
// both counted by the limit). `asset_id` filters to one asset. A negative
// limit means no limit; callers bound it.
Result<std::vector<RecentAssetView>> query_recent_asset_views(Connection& conn,
                                                              const std::optional<std::string>& asset_id,
                                                              std::int64_t limit);

// Opens a plain connection and lists the history: an absent or negative
// limit becomes 12, then 0 becomes 1 and anything above 50 becomes 50.
Result<std::vector<RecentAssetView>> list_recent_asset_views(const std::filesystem::path& catalogue_path,
                                                             std::optional<std::int64_t> limit);
// The same on an open connection.
Result<std::vector<RecentAssetView>> list_recent_asset_views(Connection& conn, std::optional<std::int64_t> limit);

// Records a view now with `source`, replacing the asset's earlier row, then
// deletes every row outside the newest 50 (counted over all rows, visible or
// not; among rows viewed in the same second the one just recorded is kept).
// Returns the recorded entry; absent, with nothing written, when the asset is
// not visible. The steps run without a transaction: a failure keeps what the
// earlier steps wrote. Opens a plain connection; fails with SQLite's text.
Result<std::optional<RecentAssetView>> record_asset_view(const std::filesystem::path& catalogue_path,
                                                         const std::string& asset_id, const std::string& source);
// The same on an open connection.
Result<std::optional<RecentAssetView>> record_asset_view(Connection& conn, const std::string& asset_id,
                                                         const std::string& source);

}  // namespace qv::catalogue
