// The query vectors of recent semantic text searches, so a query repeated
// while the user pages or edits around it is not encoded again. At most 64
// entries; the oldest insertion goes first (first in, first out: a look-up
// does not refresh an entry). Keys come from query_embedding_key.
//
// The application owns one for its life; nothing clears it (a new model
// version makes new keys and the old entries age out).
//
// Failure: a poisoned lock (a holder failed) makes look-ups miss and
// insertions do nothing; searches go on without the cache.
//
// Thread safety: any thread. The lock is held for one look-up with its copy or
// one insertion with its evictions, never while encoding.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync.h"

namespace qv::app {

inline constexpr std::size_t kQueryEmbeddingCacheEntries = 64;

// "{profile id}:{model version}:{runtime provider id}:{query}", the query
// White_Space-trimmed and fully lower-cased, so queries that differ only in
// letter case or surrounding spaces share one entry.
std::string query_embedding_key(std::string_view profile_id, std::string_view model_version,
                                std::string_view runtime_provider_id, std::string_view query);

class QueryEmbeddingCache {
 public:
  QueryEmbeddingCache() : mutex_("query embedding cache lock poisoned") {}
  QueryEmbeddingCache(const QueryEmbeddingCache&) = delete;
  QueryEmbeddingCache& operator=(const QueryEmbeddingCache&) = delete;

  // A copy of the vector stored under `key`, or none.
  std::optional<std::vector<float>> find(const std::string& key);

  // Stores a copy under `key` (replacing an older vector and moving the key to
  // the newest end), then evicts the oldest entries beyond the limit.
  void insert(const std::string& key, const std::vector<float>& vector);

  std::size_t size();

  // Test hook: marks the lock as left by a failed holder.
  void TEST_poison() { mutex_.mark_poisoned(); }

 private:
  PoisonableMutex mutex_;
  // Guarded by mutex_.
  std::map<std::string, std::vector<float>, std::less<>> vectors_;
  std::deque<std::string> insertion_order_;  // oldest first
};

}  // namespace qv::app
