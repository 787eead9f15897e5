// The stable sort of image search hits. The image search (application core)
// orders its hits by its own rule (the reference image's own asset first,
// then score, file name and id); this only sorts, keeping hits the order calls
// equal in the order they came.
//
// Thread rule: pure; sorts the caller's list in place.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "core/records/asset_result.h"

namespace qv::embedding {

// Lists of at most this many hits are sorted by insertion, longer ones by a
// stable merge sort: both give the same order.
inline constexpr std::size_t kInsertionSortMaxHits = 20;

// Sorts `hits` stably by `comes_before(a, b)` (a strict weak order: true when
// a goes before b). Lists of fewer than two hits are left alone.
template <typename Order>
void sort_image_search_hits(std::vector<AssetResult>& hits, Order comes_before) {
  if (hits.size() < 2) return;
  if (hits.size() > kInsertionSortMaxHits) {
    std::stable_sort(hits.begin(), hits.end(), comes_before);
    return;
  }
  for (std::size_t i = 1; i < hits.size(); ++i) {
    AssetResult moving = std::move(hits[i]);
    std::size_t j = i;
    // Only a hit that strictly comes before moves ahead, so equal hits keep their order.
    while (j > 0 && comes_before(moving, hits[j - 1])) {
      hits[j] = std::move(hits[j - 1]);
      --j;
    }
    hits[j] = std::move(moving);
  }
}

}  // namespace qv::embedding
