// A page of shown assets from the vector store's ranking; see ranked_hits.h.
#include "app/ranked_hits.h"

#include <algorithm>
#include <limits>

#include "catalogue/asset_listing.h"

namespace qv::app {

Result<RankedPage> load_ranked_page(vectors::VectorStore& store, vectors::VectorQuery query, std::uint64_t start,
                                    std::uint64_t count, const std::string& profile_id,
                                    LazyReadConnection& connection, const std::function<bool()>& is_stale) {
  RankedPage page;
  // Saturates instead of wrapping: a start near the 64-bit maximum would otherwise give a small
  // end place, below the start itself.
  const std::uint64_t wanted = start > std::numeric_limits<std::uint64_t>::max() - count
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : start + count;
  std::uint64_t asked = std::min(wanted, kSemanticCandidateLimit);
  for (;;) {
    query.limit = asked;
    QV_TRY(auto hits, store.search(query));
    if (hits.empty() || is_stale()) return page;
    page.store_had_hits = true;
    std::vector<RankedHit> ranked;
    ranked.reserve(hits.size());
    for (const auto& hit : hits) ranked.push_back(RankedHit{hit.asset_id, hit.score});
    QV_TRY(catalogue::Connection * conn, connection.get());
    QV_TRY(auto shown, catalogue::load_ranked_assets(*conn, ranked, profile_id));
    // An asset shown at several paths gives one result per path, next to
    // each other; places are counted in assets.
    std::vector<std::uint64_t> place(shown.size());
    std::uint64_t assets = 0;
    for (std::size_t i = 0; i < shown.size(); ++i) {
      // Relies on the rows of one asset being adjacent: ids A, A, B get places 0, 0, 1 and count
      // as two assets.
      if (i == 0 || shown[i].id != shown[i - 1].id) ++assets;
      place[i] = assets - 1;
    }
    // Fewer hits than asked means the store is exhausted; at the limit, asking again would only
    // repeat the same query.
    const bool store_has_more = hits.size() >= asked && asked < kSemanticCandidateLimit;
    if (assets >= wanted || !store_has_more || is_stale()) {
      for (std::size_t i = 0; i < shown.size(); ++i) {
        // With start 20 and count 20, places 20 to 39 stay. All paths of a kept asset come along,
        // so the page can hold more than count results.
        if (place[i] >= start && place[i] < wanted) page.assets.push_back(std::move(shown[i]));
      }
      return page;
    }
    // Each round ranks and counts from the top again, so nothing carries over from the shorter
    // one.
    asked = std::min(asked * 2, kSemanticCandidateLimit);
  }
}

}  // namespace qv::app
