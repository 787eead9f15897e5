// The asset records every list and search hands to the front end: one
// `AssetResult` per shown asset location, and `RankedHit`, an asset id with
// the score a semantic or image search gave it. The catalogue fills them, the
// vector search produces the hits, command answers serialise the results.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.h"

namespace qv {

// One asset as a list or a search shows it, at one of its current paths.
struct AssetResult {
  std::string id;
  std::string file_name;
  std::string kind;               // "chair", "lamp", "marble", "wood", "rug" or "room"
  std::vector<std::string> tags;  // "discovered", then the lower-cased extension if any
  float match_score = 0.0f;       // 0 for listings; in [0, 1] for keyword hits
  std::string path;
  std::string model_profile_id;
  std::optional<std::string> thumbnail_path;  // only for a "ready" thumbnail

  bool operator==(const AssetResult&) const = default;
};

// One hit of a ranked search; a list of them is ordered best first.
struct RankedHit {
  std::string asset_id;
  float score = 0.0f;

  bool operator==(const RankedHit&) const = default;
};

// {"id","fileName","kind","tags":[...],"matchScore","path","modelProfileId","thumbnailPath"}
// A non-finite score and an absent thumbnail are written as null.
void write_json(JsonWriter& out, const AssetResult& asset);

}  // namespace qv
