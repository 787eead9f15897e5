// Asset kinds, default tags and the row mappers; see asset_rows.h.
#include "catalogue/asset_rows.h"

#include <cmath>
#include <optional>

#include "core/model_catalogue.h"
#include "core/unicode.h"

namespace qv::catalogue {
namespace {

// The first two words are searched for as they stand in a lower-cased file name, so a new row must
// spell them in lower case.
struct KindWords {
  std::string_view first;
  std::string_view second;
  std::string_view kind;
};

// Tested in this order; the first row that matches decides.
constexpr KindWords kKindWords[] = {
    {"chair", "sofa", "chair"},  {"lamp", "light", "lamp"}, {"marble", "stone", "marble"},
    {"wood", "oak", "wood"},     {"rug", "carpet", "rug"},
};

// Reads columns 0 to 4 by position, so a query's select list must keep the order of
// kAssetRowColumns; the mappers with a score read column 5 themselves.
AssetResult map_common_columns(Row& row) {
  AssetResult asset;
  asset.id = row.get<std::string>(0);
  asset.file_name = row.get<std::string>(1);
  const std::string extension = row.get<std::string>(2);
  asset.path = row.get<std::string>(3);
  asset.thumbnail_path = row.get<std::optional<std::string>>(4);
  asset.kind = infer_asset_kind(asset.file_name);
  asset.tags = default_asset_tags(extension);
  asset.model_profile_id = kDefaultProfileId;
  return asset;
}

}  // namespace

std::string infer_asset_kind(std::string_view file_name) {
  const std::string lowered = to_lower_full(file_name);
  for (const auto& words : kKindWords) {
    // Matches substrings, not whole words: "Flight.jpg" holds "light" and becomes "lamp", while
    // "oak_chair.png" becomes "chair" because that row is tested before "wood".
    if (lowered.find(words.first) != std::string::npos || lowered.find(words.second) != std::string::npos) {
      return std::string(words.kind);
    }
  }
  return "room";
}

std::vector<std::string> default_asset_tags(std::string_view extension) {
  std::vector<std::string> tags{"discovered"};
  if (!extension.empty()) tags.push_back(to_lower_full(extension));
  return tags;
}

float keyword_match_score(double bm25) {
  double strength = -bm25;
  // NaN needs its own test: it fails `strength <= 0.0`, and the final comparison would then turn
  // it into a full score of 1.
  if (std::isnan(strength) || strength <= 0.0) return 0.0f;
  // Maps any positive strength into 0 to 1 without changing the order: a bm25 of -1 gives 0.5, -3
  // gives 0.75.
  const double ratio = strength / (strength + 1.0);
  // An infinite strength gives NaN here; it counts as the best match.
  return static_cast<float>(ratio < 1.0 ? ratio : 1.0);
}

AssetResult map_asset_row(Row& row) { return map_common_columns(row); }

AssetResult map_keyword_hit_row(Row& row) {
  AssetResult asset = map_common_columns(row);
  asset.match_score = keyword_match_score(row.get<double>(5));
  return asset;
}

AssetResult map_ranked_hit_row(Row& row, const std::string& profile_id) {
  AssetResult asset = map_common_columns(row);
  asset.match_score = static_cast<float>(row.get<double>(5));
  // Replaces the default profile id that map_common_columns has set.
  asset.model_profile_id = profile_id;
  return asset;
}

}  // namespace qv::catalogue
