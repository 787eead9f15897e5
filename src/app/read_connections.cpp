/*
 * Hands out catalogue connections from one pool per path. LazyReadConnection::get goes through
 * acquire to pool_for, which finds or adds the pool, and then keeps the lease for later calls.
 */
#include "app/read_connections.h"

#include <utility>

namespace qv::app {

catalogue::ReadConnectionPool& ReadConnectionPools::pool_for(const std::filesystem::path& catalogue_path) {
  std::lock_guard lock(mutex_);
  for (const auto& pool : pools_) {
    if (pool->catalogue_path() == catalogue_path) return *pool;
  }
  // Each pool has its own heap allocation, so the returned reference stays valid after unlocking,
  // even when the vector grows.
  return *pools_.emplace_back(std::make_unique<catalogue::ReadConnectionPool>(catalogue_path));
}

Result<catalogue::ReadConnectionPool::Lease> ReadConnectionPools::acquire(
    const std::filesystem::path& catalogue_path) {
  // pool_for has released the mutex by now, so a slow open does not block look-ups for other
  // searches.
  return pool_for(catalogue_path).acquire();
}

std::size_t ReadConnectionPools::idle_count() {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& pool : pools_) count += pool->idle_count();
  return count;
}

Result<catalogue::Connection*> LazyReadConnection::get() {
  if (!lease_) {
    QV_TRY(catalogue::ReadConnectionPool::Lease lease, pools_.acquire(path_));
    lease_.emplace(std::move(lease));
  }
  return &lease_->connection();
}

}  // namespace qv::app
