// sort_image_search_hits: stable for short (insertion) and long (merge) lists.
#include "embedding/image_search_order.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::embedding {
namespace {

// Every score and name is derived from n, so a failure can be replayed by hand. Names cycle
// through f0, f1 and f2 and so repeat every three hits, while the id is unique per n and lets a
// test tell tied hits apart.
AssetResult hit(int n, float score) {
  AssetResult a;
  a.id = "asset-" + std::to_string(n);
  a.file_name = "f" + std::to_string(n % 3) + ".jpg";
  a.match_score = score;
  return a;
}

std::vector<std::string> ids(const std::vector<AssetResult>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

// Strict comparison: two hits with the same score are unordered both ways, which makes them ties
// whose arrival order must survive.
bool by_score_descending(const AssetResult& a, const AssetResult& b) { return a.match_score > b.match_score; }

TEST(SortImageSearchHits, OrdersByTheCallersOrderAndKeepsEqualHitsInArrivalOrder) {
  // Sizes on both sides of the insertion/merge threshold, with many ties.
  for (const std::size_t size : {std::size_t{2}, std::size_t{7}, kInsertionSortMaxHits, kInsertionSortMaxHits + 1,
                                 std::size_t{64}}) {
    SCOPED_TRACE(size);
    std::vector<AssetResult> hits;
    for (std::size_t i = 0; i < size; ++i) {
      // Scores cycle 0, 0.75, 0.5, 0.25 (i = 1 gives 7 % 4 = 3, then 3 / 4). Quarters are exact in
      // float, so the == below is reliable.
      hits.push_back(hit(static_cast<int>(i), static_cast<float>((i * 7) % 4) / 4.0f));
    }
    std::vector<AssetResult> expected;
    // One pass over the unsorted hits per score, highest first, yields the stable order without
    // relying on any sort. It must run before the hits are sorted in place.
    for (const float score : {0.75f, 0.5f, 0.25f, 0.0f}) {
      for (const auto& h : hits) {
        if (h.match_score == score) expected.push_back(h);
      }
    }
    sort_image_search_hits(hits, by_score_descending);
    EXPECT_EQ(ids(hits), ids(expected));
  }
}

TEST(SortImageSearchHits, LeavesShortListsAlone) {
  std::vector<AssetResult> none;
  sort_image_search_hits(none, by_score_descending);
  EXPECT_TRUE(none.empty());
  std::vector<AssetResult> one = {hit(1, 0.1f)};
  sort_image_search_hits(one, by_score_descending);
  EXPECT_EQ(ids(one), std::vector<std::string>{"asset-1"});
}

TEST(SortImageSearchHits, ATwoKeyOrderSortsShortAndLongListsAlike) {
  const auto by_name_then_id = [](const AssetResult& a, const AssetResult& b) {
    return std::pair(a.file_name, a.id) < std::pair(b.file_name, b.id);
  };
  for (const int size : {12, 40}) {
    std::vector<AssetResult> hits;
    for (int i = size; i > 0; --i) hits.push_back(hit(i, 0.0f));
    auto expected = hits;
    // Unique ids leave no ties under this order, so the unstable std::sort has a single possible
    // result. Ids compare as text: asset-12 comes before asset-3.
    std::sort(expected.begin(), expected.end(), by_name_then_id);
    sort_image_search_hits(hits, by_name_then_id);
    EXPECT_EQ(ids(hits), ids(expected)) << size;
  }
}

}  // namespace
}  // namespace qv::embedding
