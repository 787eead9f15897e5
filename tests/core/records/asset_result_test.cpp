#include <gtest/gtest.h>

#include <limits>

#include "core/records/asset_result.h"
#include "core/records/json_text.h"

namespace qv {
namespace {

AssetResult sample_asset() {
  return AssetResult{"asset-1", "Oak \"Chair\".JPG", "chair", {"discovered", "jpg"}, 0.25f,
                     "/lib/Oak \"Chair\".JPG", "siglip2_base", std::nullopt};
}

TEST(AssetResultJson, WritesTheEightKeysInOrderWithNullThumbnail) {
  EXPECT_EQ(to_json_text(sample_asset()),
            R"({"id":"asset-1","fileName":"Oak \"Chair\".JPG","kind":"chair","tags":["discovered","jpg"],)"
            R"("matchScore":0.25,"path":"/lib/Oak \"Chair\".JPG","modelProfileId":"siglip2_base",)"
            R"("thumbnailPath":null})");
}

TEST(AssetResultJson, WritesThumbnailEmptyTagsAndScoresInShortestForm) {
  struct Case {
    float score;
    const char* written;
  };
  const Case cases[] = {
      {0.0f, "0.0"},
      {0.1f, "0.1"},
      {0.999f, "0.999"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    AssetResult asset = sample_asset();
    asset.tags.clear();
    asset.match_score = c.score;
    asset.thumbnail_path = "/thumbs/asset-1.jpg";
    const std::string json = to_json_text(asset);
    EXPECT_NE(json.find(std::string(R"("tags":[],"matchScore":)") + c.written + ","), std::string::npos) << json;
    EXPECT_NE(json.find(R"("thumbnailPath":"/thumbs/asset-1.jpg"})"), std::string::npos) << json;
  }
}

}  // namespace
}  // namespace qv
