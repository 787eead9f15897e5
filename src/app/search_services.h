// What the two searches share beyond their arguments: the model runners and
// the vector store the application owns, the counters that order the
// searches and make background embedding give way, the query-vector cache
// and the searches' own catalogue connections. The application makes one and
// hands it to the search commands; tests make their own.
//
// Thread safety: every member is safe to use from any thread (see each
// type's header); the object itself is fixed after construction.
#pragma once

#include <memory>

#include "app/query_embedding_cache.h"
#include "app/read_connections.h"
#include "app/search_generation.h"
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
};

}  // namespace qv::app
