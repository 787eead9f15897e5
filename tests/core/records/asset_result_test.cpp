// The JSON form of AssetResult: eight keys in order, matchScore as a 32-bit
// float with null for non-finite values, thumbnailPath null when absent.
#include <gtest/gtest.h>

#include <limits>

#include "core/records/asset_result.h"
#include "core/records/json_text.h"

namespace qv {
namespace {

// Shared fixture for this file's tests, filled by position. The quotes in the name and path make
// each expected text exercise escaping, 0.25 is exact in binary so it prints as 0.25, and the
// thumbnail is absent until a test sets one.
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
  // Shortest form means the fewest digits that read back as the same float. Widening 0.1f to a
  // double first would print 0.10000000149011612 instead of 0.1. Whole values keep a ".0", and the
  // exponent is written 1e-7, not 1e-07. JSON has no NaN or infinity, so these become null.
  const Case cases[] = {
      {0.0f, "0.0"},  // a zero score is a number, never null
      {0.1f, "0.1"},
      {0.999f, "0.999"},
      {0.9999999f, "0.9999999"},
      {1e-7f, "1e-7"},
      {-0.5f, "-0.5"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    AssetResult asset = sample_asset();
    // Emptied tags must give [] and not null.
    asset.tags.clear();
    asset.match_score = c.score;
    asset.thumbnail_path = "/thumbs/asset-1.jpg";
    // The first literal is wrapped in std::string because two C string pointers cannot be joined
    // with +.
    EXPECT_EQ(to_json_text(asset),
              std::string(R"({"id":"asset-1","fileName":"Oak \"Chair\".JPG","kind":"chair","tags":[],)") +
                  R"("matchScore":)" + c.written +
                  R"(,"path":"/lib/Oak \"Chair\".JPG","modelProfileId":"siglip2_base",)"
                  R"("thumbnailPath":"/thumbs/asset-1.jpg"})")
        << c.written;
  }
}

TEST(AssetResultJson, AListIsAnArrayInOrderAndAnEmptyListIsEmptyBrackets) {
  EXPECT_EQ(to_json_text(std::vector<AssetResult>{}), "[]");
  AssetResult second{"asset-2", "rug.png", "rug", {"discovered"}, 1.0f, "/lib/rug.png", "nomic_v15",
                     "/thumbs/asset-2.jpg"};
  // asset-2 is placed before asset-1, so the expected text holds only if the writer follows the
  // vector and does not sort by id.
  EXPECT_EQ(to_json_text(std::vector<AssetResult>{second, sample_asset()}),
            R"([{"id":"asset-2","fileName":"rug.png","kind":"rug","tags":["discovered"],"matchScore":1.0,)"
            R"("path":"/lib/rug.png","modelProfileId":"nomic_v15","thumbnailPath":"/thumbs/asset-2.jpg"},)"
            R"({"id":"asset-1","fileName":"Oak \"Chair\".JPG","kind":"chair","tags":["discovered","jpg"],)"
            R"("matchScore":0.25,"path":"/lib/Oak \"Chair\".JPG","modelProfileId":"siglip2_base",)"
            R"("thumbnailPath":null}])");
}

}  // namespace
}  // namespace qv
