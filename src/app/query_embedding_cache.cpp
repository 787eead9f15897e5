/*
 * Keeps recent query vectors in a map, beside a deque that records the order in which their keys
 * came in. Both change together under one lock, so each key in the map stands exactly once in the
 * deque and eviction can work from its front.
 */
#include "app/query_embedding_cache.h"

#include <algorithm>

#include "core/unicode.h"

namespace qv::app {

std::string query_embedding_key(std::string_view profile_id, std::string_view model_version,
                                std::string_view runtime_provider_id, std::string_view query) {
  std::string key;
  key.append(profile_id).append(":").append(model_version).append(":").append(runtime_provider_id).append(":");
  key += to_lower_full(trim_white_space(query));
  return key;
}

std::optional<std::vector<float>> QueryEmbeddingCache::find(const std::string& key) {
  auto guard = mutex_.lock();
  if (!guard.ok()) return std::nullopt;
  auto found = vectors_.find(key);
  if (found == vectors_.end()) return std::nullopt;
  return found->second;
}

void QueryEmbeddingCache::insert(const std::string& key, const std::vector<float>& vector) {
  auto guard = mutex_.lock();
  if (!guard.ok()) return;
  if (vectors_.contains(key)) {
    // Left in place, the old entry would reach the front first and evict the vector that has just
    // been refreshed.
    insertion_order_.erase(std::remove(insertion_order_.begin(), insertion_order_.end(), key),
                           insertion_order_.end());
  }
  vectors_[key] = vector;
  insertion_order_.push_back(key);
  // A 65th distinct key drops the front one; replacing a key leaves the size unchanged and evicts
  // nothing.
  while (vectors_.size() > kQueryEmbeddingCacheEntries && !insertion_order_.empty()) {
    vectors_.erase(insertion_order_.front());
    insertion_order_.pop_front();
  }
}

std::size_t QueryEmbeddingCache::size() {
  auto guard = mutex_.lock();
  if (!guard.ok()) return 0;
  return vectors_.size();
}

}  // namespace qv::app
