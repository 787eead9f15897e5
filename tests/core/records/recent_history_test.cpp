/*
 * Checks the JSON text of the two recent-history records by comparing whole strings, which fixes
 * key order, nulls and number forms at once. A search is written alone and then inside a list,
 * with its two optional texts swapping between present and absent. An asset view nests a complete
 * asset object ahead of its own keys.
 */
#include <gtest/gtest.h>

#include "core/records/json_text.h"
#include "core/records/recent_history.h"

namespace qv {
namespace {

TEST(RecentSearchJson, WritesSixKeysInOrderWithNullsForAbsentTexts) {
  RecentSearch search{"recent-search-0123456789abcdef", std::nullopt, "image", "/refs/a b.png",
                      18446744073709551615ULL, "2024-05-01 10:00:00"};
  EXPECT_EQ(to_json_text(search),
            R"({"id":"recent-search-0123456789abcdef","queryText":null,"searchType":"image",)"
            R"("referenceImagePath":"/refs/a b.png","resultCount":18446744073709551615,)"
            R"("lastUsedAt":"2024-05-01 10:00:00"})");
  // Reverses the first case: the text is now present and the image path absent, so each key has
  // been seen both as a string and as null. The count drops from the 64-bit maximum to 0, which
  // stays a number.
  search.query_text = "oak";
  search.reference_image_path.reset();
  search.result_count = 0;
  EXPECT_EQ(to_json_text(std::vector<RecentSearch>{search}),
            R"([{"id":"recent-search-0123456789abcdef","queryText":"oak","searchType":"image",)"
            R"("referenceImagePath":null,"resultCount":0,"lastUsedAt":"2024-05-01 10:00:00"}])");
}

TEST(RecentAssetViewJson, NestsTheAssetThenSourceAndViewedAt) {
  RecentAssetView view{AssetResult{"a", "rug.png", "rug", {"discovered", "png"}, 0.0f, "/l/rug.png",
                                   "siglip2_base", "/t/a.jpg"},
                       "search", "2024-05-01 10:00:00"};
  EXPECT_EQ(to_json_text(view),
            R"({"asset":{"id":"a","fileName":"rug.png","kind":"rug","tags":["discovered","png"],)"
            R"("matchScore":0.0,"path":"/l/rug.png","modelProfileId":"siglip2_base","thumbnailPath":"/t/a.jpg"},)"
            R"("source":"search","viewedAt":"2024-05-01 10:00:00"})");
}

}  // namespace
}  // namespace qv
