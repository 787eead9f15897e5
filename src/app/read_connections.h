// The searches' own catalogue connections. A search only reads the catalogue
// (its one write goes to a temporary table in the connection's memory), and
// the catalogue runs in write-ahead-log mode, so a reader on its own
// connection sees the last committed state and never waits for a scan or an
// embedding batch that holds the write lock. Keeping a few connections open
// also saves each search the opening and configuring of a new one.
//
// A lease hands one connection to one search for its whole run and puts it
// back when dropped; at most kIdleReadConnections stay open between searches,
// more are opened when more searches run at once. A connection is pooled per
// catalogue path; a lease for another path gets a connection of its own.
//
// Thread safety: acquire from any thread. A leased connection belongs to the
// thread holding the lease until it is dropped.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "catalogue/connection.h"
#include "core/result.h"

namespace qv::app {

inline constexpr std::size_t kIdleReadConnections = 4;

class ReadConnectionPool;

class ReadConnectionLease {
 public:
  ReadConnectionLease(ReadConnectionLease&& other) noexcept;
  ReadConnectionLease& operator=(ReadConnectionLease&&) = delete;
  ReadConnectionLease(const ReadConnectionLease&) = delete;
  ~ReadConnectionLease();

  catalogue::Connection& connection() { return connection_; }

 private:
  friend class ReadConnectionPool;
  ReadConnectionLease(ReadConnectionPool* pool, std::filesystem::path path, catalogue::Connection connection)
      : pool_(pool), path_(std::move(path)), connection_(std::move(connection)) {}

  ReadConnectionPool* pool_;
  std::filesystem::path path_;
  catalogue::Connection connection_;
};

class ReadConnectionPool {
 public:
  ReadConnectionPool() = default;
  ReadConnectionPool(const ReadConnectionPool&) = delete;
  ReadConnectionPool& operator=(const ReadConnectionPool&) = delete;

  // An idle connection to `catalogue_path`, or a newly opened configured one
  // (catalogue::open_connection, then catalogue::configure_read_connection:
  // its larger page cache lives on between searches); fails with SQLite's text.
  Result<ReadConnectionLease> acquire(const std::filesystem::path& catalogue_path);

  // Connections waiting for a search (for tests).
  std::size_t idle_count();

 private:
  friend class ReadConnectionLease;
  void give_back(const std::filesystem::path& path, catalogue::Connection connection);

  struct Idle {
    std::filesystem::path path;
    catalogue::Connection connection;
  };
  std::mutex mutex_;
  std::vector<Idle> idle_;  // guarded by mutex_
};

// One search's connection, leased on first use and given back when this goes:
// a search that never reaches the catalogue never opens one.
class LazyReadConnection {
 public:
  LazyReadConnection(ReadConnectionPool& pool, std::filesystem::path catalogue_path)
      : pool_(pool), path_(std::move(catalogue_path)) {}

  // The leased connection, or the failure to open one (asked again next time).
  Result<catalogue::Connection*> get();

 private:
  ReadConnectionPool& pool_;
  std::filesystem::path path_;
  std::optional<ReadConnectionLease> lease_;
};

}  // namespace qv::app
