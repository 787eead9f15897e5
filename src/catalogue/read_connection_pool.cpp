// The pool of read connections; see read_connection_pool.h.
#include "catalogue/read_connection_pool.h"

#include <sys/stat.h>

#include <utility>

namespace qv::catalogue {

ReadConnectionPool::ReadConnectionPool(std::filesystem::path catalogue_path, std::size_t max_idle)
    : catalogue_path_(std::move(catalogue_path)), max_idle_(max_idle) {}

ReadConnectionPool::FileIdentity ReadConnectionPool::path_file() const {
  struct stat now {};
  if (::stat(catalogue_path_.c_str(), &now) != 0) return {};
  return {static_cast<std::uint64_t>(now.st_dev), static_cast<std::uint64_t>(now.st_ino)};
}

Result<ReadConnectionPool::Lease> ReadConnectionPool::acquire() {
  // Taken before any connection opens the path: a file put in place after
  // this differs at the next acquire, never the other way round.
  const FileIdentity file = path_file();
  std::vector<Idle> stale;
  {
    QV_TRY(auto guard, mutex_.lock());
    while (!idle_.empty()) {
      Idle idle = std::move(idle_.back());
      idle_.pop_back();
      if (idle.file == file && file != FileIdentity{}) return Lease(this, std::move(idle.conn), idle.file);
      stale.push_back(std::move(idle));  // closed outside the lock
    }
  }
  stale.clear();
  // Opened outside the lock: other searches need not wait for the file.
  QV_TRY(Connection conn, open_connection(catalogue_path_));
  QV_TRY_STATUS(configure_read_connection(conn));
  return Lease(this, std::move(conn), file);
}

void ReadConnectionPool::put_back(Connection conn, FileIdentity file) {
  if (!conn.is_open() || conn.in_transaction()) return;  // closes here
  // A kept statement left mid-run would hold the next user to its snapshot.
  conn.reset_cached_statements();
  auto guard = mutex_.lock();
  if (!guard.ok() || idle_.size() >= max_idle_) return;
  idle_.push_back({std::move(conn), file});
}

void ReadConnectionPool::clear() {
  std::vector<Idle> closing;
  {
    auto guard = mutex_.lock();
    if (guard.ok()) closing.swap(idle_);
  }
}

std::size_t ReadConnectionPool::idle_count() {
  auto guard = mutex_.lock();
  return guard.ok() ? idle_.size() : 0;
}

ReadConnectionPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)), file_(other.file_) {}

ReadConnectionPool::Lease& ReadConnectionPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::exchange(other.pool_, nullptr);
    conn_ = std::move(other.conn_);
    file_ = other.file_;
  }
  return *this;
}

ReadConnectionPool::Lease::~Lease() { give_back(); }

void ReadConnectionPool::Lease::give_back() {
  if (pool_ != nullptr) std::exchange(pool_, nullptr)->put_back(std::move(conn_), file_);
}

}  // namespace qv::catalogue
