// What the two searches share beyond their arguments: the model runners and
// the vector store the application owns, the counters that order the
// searches and make background embedding give way, the query-vector cache,
// the searches' own catalogue connections, and where the last page of each
// listing ended (the keyword fallback's and the library grid's, so a deep
// page is read from there). The application makes one and hands it to the
// search commands and the asset list command; tests make their own.
//
// Thread safety: every member is safe to use from any thread (see each
// type's header); the object itself is fixed after construction.
#pragma once

#include <functional>
#include <memory>

#include "app/query_embedding_cache.h"
#include "app/read_connections.h"
#include "app/search_generation.h"
#include "catalogue/listing_positions.h"
#include "embedding/runner_cache.h"
#include "vectors/vector_store.h"
#include "indexing/search_activity.h"

namespace qv::app {

struct SearchServices {
  std::shared_ptr<embedding::RunnerCache> runners;
  std::shared_ptr<vectors::VectorStore> vector_store;
  std::shared_ptr<indexing::SearchActivity> activity;
  std::shared_ptr<SearchGeneration> generation = std::make_shared<SearchGeneration>();
  std::shared_ptr<QueryEmbeddingCache> query_cache = std::make_shared<QueryEmbeddingCache>();
  std::shared_ptr<ReadConnectionPools> connections = std::make_shared<ReadConnectionPools>();
  std::shared_ptr<catalogue::ListingPositions> listings = std::make_shared<catalogue::ListingPositions>(
      std::function<void()>{}, catalogue::kDefaultOrderTableOffset, catalogue::ListingPositions::Warming::in_background);
};

}  // namespace qv::app
