#include "app/read_connections.h"

#include <utility>

namespace qv::app {

ReadConnectionLease::ReadConnectionLease(ReadConnectionLease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      path_(std::move(other.path_)),
      connection_(std::move(other.connection_)) {}

ReadConnectionLease::~ReadConnectionLease() {
  if (pool_ != nullptr && connection_.is_open()) pool_->give_back(path_, std::move(connection_));
}

Result<ReadConnectionLease> ReadConnectionPool::acquire(const std::filesystem::path& catalogue_path) {
  {
    std::lock_guard lock(mutex_);
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->path == catalogue_path) {
        catalogue::Connection connection = std::move(it->connection);
        idle_.erase(it);
        return ReadConnectionLease(this, catalogue_path, std::move(connection));
      }
    }
  }
  QV_TRY(catalogue::Connection connection, catalogue::open_connection(catalogue_path));
  QV_TRY_STATUS(catalogue::configure_read_connection(connection));
  return ReadConnectionLease(this, catalogue_path, std::move(connection));
}

void ReadConnectionPool::give_back(const std::filesystem::path& path, catalogue::Connection connection) {
  // A connection left inside a transaction (a failed operation that could not
  // roll back) is not handed to the next search.
  if (connection.in_transaction()) return;
  std::lock_guard lock(mutex_);
  if (idle_.size() >= kIdleReadConnections) return;
  idle_.push_back(Idle{path, std::move(connection)});
}

std::size_t ReadConnectionPool::idle_count() {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

Result<catalogue::Connection*> LazyReadConnection::get() {
  if (!lease_) {
    QV_TRY(ReadConnectionLease lease, pool_.acquire(path_));
    lease_.emplace(std::move(lease));
  }
  return &lease_->connection();
}

}  // namespace qv::app
