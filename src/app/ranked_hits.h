// Turning the vector store's ranking into a page of assets for the semantic
// searches (text and similar-image).
//
// The store ranks whatever records it holds; a record whose asset the
// catalogue no longer shows (a purge or reset cut short, an asset removed
// since) would take a place in the page and then be left out by
// load_ranked_assets, so a page of 20 could come back with none. Here the
// places are counted among the shown assets only: the store is asked for
// start + count hits, and asked again for twice as many (up to
// kSemanticCandidateLimit) while the shown ones fall short and it had more
// to give.
//
// Thread rule: any thread; it reads the catalogue on the caller's connection.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/read_connections.h"
#include "core/records/asset_result.h"
#include "core/result.h"
#include "vectors/vector_store.h"

namespace qv::app {

// The most hits the store is ever asked for in one semantic search.
inline constexpr std::uint64_t kSemanticCandidateLimit = 5000;

struct RankedPage {
  bool store_had_hits = false;  // the store ranked anything at all
  std::vector<AssetResult> assets;  // the shown assets [start, start + count) of the ranking
};

// `query.limit` is replaced. `is_stale`: the caller no longer wants the
// answer (an empty page then).
Result<RankedPage> load_ranked_page(vectors::VectorStore& store, vectors::VectorQuery query, std::uint64_t start,
                                    std::uint64_t count, const std::string& profile_id,
                                    LazyReadConnection& connection, const std::function<bool()>& is_stale);

}  // namespace qv::app
