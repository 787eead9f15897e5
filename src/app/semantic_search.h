// The semantic steps both searches take: the chosen profile looked up among
// the copied profiles, the query encoded by that profile's runner, the
// profile's stored image vectors ranked against it, and a window of the shown
// assets loaded in score order (ranked_hits.h).
//
// What differs between the searches is handed in: where the query vector
// comes from (a text query: the cache first, then a runner that is never
// waited for; an image: a runner that is waited for), which window of the
// hits is loaded, and when the request has gone stale.
//
// Thread rule: any thread; as the searches that call it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "app/read_connections.h"
#include "app/search_model.h"
#include "app/search_services.h"
#include "core/records/asset_result.h"
#include "core/records/embedding_output.h"
#include "core/records/model_profile.h"
#include "core/result.h"
#include "embedding/embedding_runner.h"

namespace qv::app {

// The profile the choice names among its copied profiles; nullptr when none.
const ModelProfile* find_search_profile(const SearchModelChoice& model);

// Whether encoding waits for a runner that another search is using.
enum class RunnerWait {
  kWait,    // an image search: the reference image is the whole search
  kGiveUp,  // a text search: the keyword page answers instead
};

using SearchEncoder = std::function<Result<EmbeddingOutput>(embedding::EmbeddingRunner&)>;

// Runs `encode` on the chosen profile's runner with the runner's lock held.
// None when the model is not available, or (kGiveUp) the runner is busy.
// Errors: "model runner lock was poisoned" and the encoder's texts.
Result<std::optional<std::vector<float>>> encode_for_search(SearchServices& services, const SearchContext& context,
                                                            RunnerWait wait, const SearchEncoder& encode);

// Which places of the ranking are loaded, counted in shown assets.
struct SemanticWindow {
  std::uint64_t start = 0;      // the first place loaded
  std::uint64_t page_size = 0;  // how many places are loaded from `start` on
};

// The query's vector for `profile`; none when the search has no semantic
// result (model unavailable, runner busy, stale).
using QueryVector = std::function<Result<std::optional<std::vector<float>>>(const ModelProfile& profile)>;

// The steps above. None when the choice names no listed profile, there is no
// query vector, the store ranked nothing, or `is_stale` (asked after the
// vector, during and after the ranking) answers true; an empty list when the
// window starts past the shown assets; else the shown assets of the window
// in rank order (filters not applied).
// Errors: the query vector's, the vector search's and the catalogue's texts.
Result<std::optional<std::vector<AssetResult>>> semantic_search(SearchServices& services,
                                                                const SearchContext& context,
                                                                const SemanticWindow& window,
                                                                const QueryVector& query_vector,
                                                                LazyReadConnection& connection,
                                                                const std::function<bool()>& is_stale);

}  // namespace qv::app
