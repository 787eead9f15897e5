// The asset view history; see recent_views.h.
#include "catalogue/recent_views.h"

#include <algorithm>

#include "catalogue/asset_rows.h"
#include "catalogue/query.h"

namespace qv::catalogue {
namespace {

// Keeps and reads back a history of viewed assets, one row per asset. Listing and recording share
// one query and one row mapper, so a recorded entry comes back in the form a listing gives.
// Recording runs in a fixed order: check visibility, upsert, trim, read back. The overloads taking
// a path only open a connection and pass it on.
const std::string kRecentViewsSql = std::string("SELECT ") + std::string(kAssetRowColumns) +
                                    ", v.source, v.viewed_at FROM recent_asset_views v"
                                    " JOIN assets a ON a.id = v.asset_id" +
                                    std::string(kVisibleAssetJoins) + " WHERE " +
                                    std::string(kVisibleAssetCondition) +
                                    " AND (?1 IS NULL OR v.asset_id = ?1)"
                                    " ORDER BY v.viewed_at DESC LIMIT ?2";

// The aliases a, l and lib must keep matching those the spliced condition uses. One row settles
// the question, however many locations qualify.
const std::string kIsVisibleSql = std::string(
                                      "SELECT 1 FROM asset_locations l"
                                      " JOIN assets a ON a.id = l.asset_id"
                                      " JOIN libraries lib ON lib.id = l.library_id"
                                      " WHERE l.asset_id = ?1 AND ") +
                                  std::string(kVisibleAssetCondition) + " LIMIT 1";

RecentAssetView map_recent_view_row(Row& row) {
  RecentAssetView view;
  view.asset = map_asset_row(row);
  // Indexes 5 and 6 hold only while kAssetRowColumns lists exactly five columns; a column added
  // there shifts both.
  view.source = row.get<std::string>(5);
  view.viewed_at = row.get<std::string>(6);
  return view;
}

}  // namespace

Result<std::vector<RecentAssetView>> query_recent_asset_views(Connection& conn,
                                                              const std::optional<std::string>& asset_id,
                                                              std::int64_t limit) {
  // An empty asset_id binds as null, which switches the filter off. LIMIT applies after the
  // visibility condition, so hidden assets use up no places.
  return query_rows(conn, kRecentViewsSql, {asset_id, limit}, map_recent_view_row);
}

Result<std::vector<RecentAssetView>> list_recent_asset_views(Connection& conn, std::optional<std::int64_t> limit) {
  // Negatives must be replaced before the clamp, which alone would turn -1 into 1 instead of 12.
  std::int64_t bounded = (!limit || *limit < 0) ? kDefaultRecentViewsLimit : *limit;
  bounded = std::clamp<std::int64_t>(bounded, 1, kMaxRecentViewsLimit);
  return query_recent_asset_views(conn, std::nullopt, bounded);
}

Result<std::vector<RecentAssetView>> list_recent_asset_views(const std::filesystem::path& catalogue_path,
                                                             std::optional<std::int64_t> limit) {
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return list_recent_asset_views(conn, limit);
}

Result<std::optional<RecentAssetView>> record_asset_view(Connection& conn, const std::string& asset_id,
                                                         const std::string& source) {
  // Checking first also keeps a hidden asset from pushing another row out in the trim below.
  QV_TRY(auto visible, query_optional_value<std::int64_t>(conn, kIsVisibleSql, {asset_id}));
  if (!visible) return std::optional<RecentAssetView>();

  // The conflict clause needs a unique asset_id. A repeat view refreshes its row, so only a new
  // asset can make 50 rows 51 and cost the oldest its place.
  QV_TRY_STATUS(execute(conn,
                        "INSERT INTO recent_asset_views (asset_id, source, viewed_at)"
                        " VALUES (?1, ?2, datetime('now'))"
                        " ON CONFLICT(asset_id) DO UPDATE SET source = excluded.source,"
                        " viewed_at = excluded.viewed_at",
                        {asset_id, source}));
  // Views share a timestamp within one second; preferring the row just
  // written at the cut keeps a fresh view from being trimmed away at once.
  QV_TRY_STATUS(execute(conn,
                        "DELETE FROM recent_asset_views WHERE asset_id NOT IN ("
                        "SELECT asset_id FROM recent_asset_views"
                        " ORDER BY viewed_at DESC, asset_id = ?1 DESC LIMIT ?2)",
                        {asset_id, kRecentViewsKept}));

  // Limit 1 yields a single entry even when the asset has several qualifying locations.
  QV_TRY(auto entries, query_recent_asset_views(conn, asset_id, 1));
  if (entries.empty()) return std::optional<RecentAssetView>();
  return std::optional<RecentAssetView>(std::move(entries.front()));
}

Result<std::optional<RecentAssetView>> record_asset_view(const std::filesystem::path& catalogue_path,
                                                         const std::string& asset_id, const std::string& source) {
  // To make the steps atomic, call the other overload inside a transaction of your own.
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return record_asset_view(conn, asset_id, source);
}

}  // namespace qv::catalogue
