// The visible-asset rule and the mapping of catalogue rows to AssetResult:
// the shared vocabulary of every asset list and search (keyword search,
// listings, ranked loading, recent views, and the scan's keyword-index rows).
//
// Visible-asset rule. An asset is shown through one of its locations when
//   1. the location's is_current is 1;
//   2. the location's library has the status "active";
//   3. the asset's status is none of "deleted", "missing", "removed".
// The join yields one row per qualifying location; the thumbnail joins only
// when its status is "ready".
//
// Result rows. Every asset query selects, in this order: asset id, file name,
// extension (null read as ""), location path, ready thumbnail path or null,
// and for searches one score column (kAssetRowColumns, then the score).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "catalogue/statement.h"
#include "core/records/asset_result.h"

namespace qv::catalogue {

// The five result-row columns over the aliases of kVisibleAssetJoins.
inline constexpr std::string_view kAssetRowColumns =
    "a.id, a.file_name, COALESCE(a.extension, ''), l.path, t.thumb_path";

// Joins from `assets a` to its locations `l`, their libraries `lib` and the
// ready thumbnail `t`; pair with kVisibleAssetCondition.
inline constexpr std::string_view kVisibleAssetJoins =
    " JOIN asset_locations l ON l.asset_id = a.id"
    " JOIN libraries lib ON lib.id = l.library_id"
    " LEFT JOIN thumbnails t ON t.asset_id = a.id AND t.status = 'ready'";

inline constexpr std::string_view kVisibleAssetCondition =
    "l.is_current = 1 AND lib.status = 'active'"
    " AND a.status NOT IN ('deleted', 'missing', 'removed')";

// The kind shown for a file: the first of chair, lamp, marble, wood, rug whose
// words occur in the Unicode-lower-cased name, else "room".
std::string infer_asset_kind(std::string_view file_name);

// {"discovered"} plus the Unicode-lower-cased extension when it is not empty.
std::vector<std::string> default_asset_tags(std::string_view extension);

// The keyword score of a bm25 value: s = max(-bm25, 0) (NaN as 0); 0 when s
// is 0, else min(1, s / (s + 1)), narrowed to f32.
float keyword_match_score(double bm25);

// Listing row: the five columns, matchScore 0, profile "siglip2_base".
// Mappers read through Row::get, so a column of the wrong storage type fails
// the whole query (query.h).
AssetResult map_asset_row(Row& row);
// As map_asset_row, with keyword_match_score of column 5 (bm25).
AssetResult map_keyword_hit_row(Row& row);
// As map_asset_row, with column 5 (the stored score) narrowed to f32 and the
// caller's profile id.
AssetResult map_ranked_hit_row(Row& row, const std::string& profile_id);

}  // namespace qv::catalogue
