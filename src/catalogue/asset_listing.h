// Asset listings on the visible-asset rule (asset_rows.h): the newest-first
// list behind the library grid, the keyword fallback and the image search's
// fallback; the loading of ranked hits after a semantic or image search; and
// the lookup of an asset's current path for the copy and reveal commands.
//
// Thread rule: each call uses its own connection (or the caller's, for
// list_assets) and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/connection.h"
#include "catalogue/listing_positions.h"
#include "core/records/asset_result.h"
#include "core/result.h"

namespace qv::catalogue {

inline constexpr std::int64_t kDefaultAssetPageLimit = 60;
inline constexpr std::int64_t kMaxAssetPageLimit = 500;
// Ranked hits beyond this many are ignored.
inline constexpr std::size_t kMaxRankedHits = 5000;
inline constexpr const char* kAssetPathNotFound = "asset path not found";

// A bounded page of an asset list.
struct AssetPage {
  std::int64_t limit = kDefaultAssetPageLimit;
  std::int64_t offset = 0;

  bool operator==(const AssetPage&) const = default;
};

// An absent or negative limit becomes 60, then 0 becomes 1 and anything above
// 500 becomes 500; an absent or negative offset becomes 0. The keyword search,
// the library grid and the image search's fallback all page this way.
AssetPage bound_asset_page(std::optional<std::int64_t> limit, std::optional<std::int64_t> offset);

// The visible assets, newest `last_seen_at` first, one entry per qualifying
// location, every matchScore 0. With a pattern, only rows whose lower-cased
// file name or lower-cased path matches it with SQL LIKE, "\" escaping
// (SQLite folds ASCII letters only). Limit and offset are used unchanged
// (a negative limit means no limit); callers bound them.
Result<std::vector<AssetResult>> list_assets(Connection& conn, std::int64_t limit, std::int64_t offset,
                                             const std::optional<std::string>& name_pattern);

// The same rows, with each page read after the end of the page before it
// when `positions` remembers that end for this catalogue and these
// arguments and nothing was committed since (listing_positions.h), so a
// page deep in a large library costs about what the first page costs.
// Without a pattern, a page with no such end (a jump, or the page after a
// commit) is read after the row before it as the listing's order table
// places it (listing_order.h), when one is kept or the page is deep.
// Otherwise the page is counted from the start as above.
Result<std::vector<AssetResult>> list_assets(Connection& conn, ListingPositions& positions, std::int64_t limit,
                                             std::int64_t offset, const std::optional<std::string>& name_pattern);

// list_assets with a pattern, where the walk in listing order passes at most
// `walk_budget` rows before the pattern's candidates are looked up in the
// trigram tables (by its literal runs of three characters, or else by its
// short literal), however many the tables name (list_assets goes to the
// candidates at once when they are few, and sets the budget from the
// catalogue's size). The rows are the same for every budget; for tests and
// benchmarks that reach either path on any catalogue.
Result<std::vector<AssetResult>> list_assets_with_walk_budget(Connection& conn, std::int64_t limit,
                                                              std::int64_t offset, const std::string& name_pattern,
                                                              std::uint64_t walk_budget);

// The visible assets of `hits` in hit order, with each hit's score and
// `profile_id`. Only the first kMaxRankedHits hits count; a repeated asset id
// takes the rank and score of its later hit; hits of unknown or hidden assets
// yield no row; an asset with several qualifying locations yields one row per
// location at its rank. Empty hits return [] without opening the catalogue.
// Opens a configured connection; fails with SQLite's text.
Result<std::vector<AssetResult>> load_ranked_assets(const std::filesystem::path& catalogue_path,
                                                    const std::vector<RankedHit>& hits,
                                                    const std::string& profile_id);
// The same on an open connection from open_connection.
Result<std::vector<AssetResult>> load_ranked_assets(Connection& conn, const std::vector<RankedHit>& hits,
                                                    const std::string& profile_id);

// The path of some location of the asset that satisfies the visible-asset
// rule. No such location fails with "asset path not found"; other failures
// with SQLite's text. Opens a plain connection.
Result<std::string> get_asset_path(const std::filesystem::path& catalogue_path, const std::string& asset_id);
// The same on an open connection.
Result<std::string> get_asset_path(Connection& conn, const std::string& asset_id);

}  // namespace qv::catalogue
