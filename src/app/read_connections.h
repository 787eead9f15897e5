// The searches' own catalogue connections. A search only reads the catalogue
// (its one write goes to a temporary table in the connection's memory), and
// the catalogue runs in write-ahead-log mode, so a reader on its own
// connection sees the last committed state and never waits for a scan or an
// embedding batch that holds the write lock. Keeping a few connections open
// also saves each search the opening and configuring of a new one.
//
// The searches are handed the catalogue's path with each request, so the
// connections are kept in one catalogue::ReadConnectionPool per path (in
// practice one: the data folder's catalogue).
//
// Thread safety: use from any thread. A leased connection belongs to the
// thread holding the lease until it is dropped; leases must end before the
// pools do.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "catalogue/connection.h"
#include "catalogue/read_connection_pool.h"
#include "core/result.h"

namespace qv::app {

class ReadConnectionPools {
 public:
  ReadConnectionPools() = default;
  ReadConnectionPools(const ReadConnectionPools&) = delete;
  ReadConnectionPools& operator=(const ReadConnectionPools&) = delete;

  // A connection from the pool of `catalogue_path` (see
  // catalogue::ReadConnectionPool::acquire).
  Result<catalogue::ReadConnectionPool::Lease> acquire(const std::filesystem::path& catalogue_path);

  // Connections waiting for a search, over every path (for tests).
  std::size_t idle_count();

 private:
  catalogue::ReadConnectionPool& pool_for(const std::filesystem::path& catalogue_path);

  std::mutex mutex_;
  // Never shrinks, so a pool outlives every lease taken from it.
  std::vector<std::unique_ptr<catalogue::ReadConnectionPool>> pools_;  // guarded by mutex_
};

// One search's connection, leased on first use and given back when this goes:
// a search that never reaches the catalogue never opens one.
class LazyReadConnection {
 public:
  LazyReadConnection(ReadConnectionPools& pools, std::filesystem::path catalogue_path)
      : pools_(pools), path_(std::move(catalogue_path)) {}

  // The leased connection, or the failure to open one (asked again next time).
  Result<catalogue::Connection*> get();

 private:
  ReadConnectionPools& pools_;
  std::filesystem::path path_;
  std::optional<catalogue::ReadConnectionPool::Lease> lease_;
};

}  // namespace qv::app
