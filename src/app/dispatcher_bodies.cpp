// The bodies of dispatcher_bodies.h, each one catalogue call.
#include "app/dispatcher_bodies.h"

#include <limits>

#include "catalogue/asset_listing.h"
#include "catalogue/error_items.h"
#include "catalogue/recent_searches.h"
#include "catalogue/recent_views.h"

namespace qv::app {

// The cap is applied before the cast, so 2^63 becomes 2^63 - 1 where a bare cast would give -2^63.
// Counts up to 2^63 - 1 pass through unchanged.
std::optional<std::int64_t> catalogue_limit(std::optional<std::uint64_t> count) {
  // An absent count stays absent instead of becoming 0, because the catalogue tells the two apart:
  // none takes its default, 0 is raised to 1.
  if (!count) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(*count > kMax ? kMax : *count);
}

Result<std::vector<ErrorItem>> list_errors(const DatabaseStatus& database, std::optional<std::uint64_t> limit) {
  return catalogue::list_error_items(database.sqlite_path, catalogue_limit(limit));
}

Result<std::vector<RecentSearch>> list_recent_searches(const DatabaseStatus& database,
                                                       std::optional<std::uint64_t> limit) {
  return catalogue::list_recent_searches(database.sqlite_path, catalogue_limit(limit));
}

Result<std::vector<RecentAssetView>> list_recent_asset_views(const DatabaseStatus& database,
                                                             std::optional<std::uint64_t> limit) {
  return catalogue::list_recent_asset_views(database.sqlite_path, catalogue_limit(limit));
}

Result<std::string> copy_asset_path(const DatabaseStatus& database, const std::string& asset_id) {
  return catalogue::get_asset_path(database.sqlite_path, asset_id);
}

// Takes the size of the list as given, with no lookup in the catalogue: {"a", "a", "b"} gives 3,
// and an empty list gives 0.
std::uint64_t count_rebuild_selection(const std::vector<std::string>& asset_ids) { return asset_ids.size(); }

}  // namespace qv::app
