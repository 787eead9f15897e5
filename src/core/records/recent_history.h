// The history records of the home screen: `RecentSearch`, one remembered
// search, and `RecentAssetView`, one recently opened asset. The catalogue's
// recent_searches and recent_views modules fill them; the history commands
// serialise them with the writers below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json_writer.h"
#include "core/records/asset_result.h"

namespace qv {

// One distinct search (type, query text, reference image) and its last use.
struct RecentSearch {
  std::string id;                                  // "recent-search-" + 16 hex digits
  std::optional<std::string> query_text;           // trimmed; absent when empty
  std::string search_type;                         // "text" or "image" as the front end names it
  std::optional<std::string> reference_image_path; // trimmed; absent when empty
  std::uint64_t result_count = 0;
  std::string last_used_at;                        // catalogue timestamp

  bool operator==(const RecentSearch&) const = default;
};

// One entry of the asset view history.
struct RecentAssetView {
  AssetResult asset;
  std::string source;     // exactly as the caller named it when recording
  std::string viewed_at;  // catalogue timestamp

  bool operator==(const RecentAssetView&) const = default;
};

// {"id","queryText","searchType","referenceImagePath","resultCount","lastUsedAt"}
void write_json(JsonWriter& out, const RecentSearch& search);
// {"asset":{...},"source","viewedAt"}
void write_json(JsonWriter& out, const RecentAssetView& view);

}  // namespace qv
