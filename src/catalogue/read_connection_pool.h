// A small pool of open, configured catalogue connections for reads: text
// searches and listings lease one per call instead of opening the file each
// time (opening costs ~0.7 ms and starts with an empty page cache).
//
// Use:
//
//   catalogue::ReadConnectionPool pool(sqlite_path);       // opens nothing yet
//   QV_TRY(auto lease, pool.acquire());                     // an idle one, or a new one
//   QV_TRY(auto rows, catalogue::search_assets_by_keyword(lease.connection(), query, limit, offset));
//   // the lease's destructor hands the connection back
//
// acquire() never waits: with no idle connection it opens a new one (as
// open_connection does, then configure_read_connection: a page cache large
// enough to keep a search's pages between searches), so there is one
// connection per concurrent search.
// At most `max_idle` connections are kept when leases end; the rest close.
// A kept connection is handed out only while the catalogue's path still
// names the file it opened (a data folder put in place of another, or a
// catalogue made again, leaves the kept ones reading the old file): each
// acquire compares the path's file with theirs and closes the others.
// A connection handed back inside an open transaction (a caller that failed
// half-way) is closed rather than kept, so a later lease always starts
// outside any transaction, as a freshly opened connection does. Temporary
// tables (load_ranked_assets' ranked_hits) live on with the connection; the
// operations that use them empty them first.
//
// Thread rule: the pool may be used from any thread; a lease, and the
// connection in it, belongs to one thread at a time (SQLite's multi-thread
// mode: a connection is never used by two threads at once). Leases must end
// before the pool is destroyed. The pool reads; it does not stop a caller
// from writing through a lease, but writers should keep their own
// connections and transactions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "catalogue/connection.h"
#include "core/result.h"
#include "core/sync.h"

namespace qv::catalogue {

class ReadConnectionPool {
 public:
  // Idle connections kept by default: the application core's blocking pool
  // runs a handful of searches at once.
  static constexpr std::size_t kDefaultMaxIdle = 4;

  explicit ReadConnectionPool(std::filesystem::path catalogue_path, std::size_t max_idle = kDefaultMaxIdle);

  // Which file a path named (device and inode; zero when it named none).
  struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool operator==(const FileIdentity&) const = default;
  };
  ReadConnectionPool(const ReadConnectionPool&) = delete;
  ReadConnectionPool& operator=(const ReadConnectionPool&) = delete;

  // One leased connection; hands it back to its pool when destroyed.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    Connection& connection() { return conn_; }

   private:
    friend class ReadConnectionPool;
    Lease(ReadConnectionPool* pool, Connection conn, FileIdentity file)
        : pool_(pool), conn_(std::move(conn)), file_(file) {}
    void give_back();

    ReadConnectionPool* pool_ = nullptr;
    Connection conn_;
    FileIdentity file_;
  };

  // An idle connection, or a newly opened configured one (SQLite's error text
  // on failure).
  Result<Lease> acquire();

  // Closes every idle connection (leased ones close when handed back, as
  // long as the pool keeps no room for them).
  void clear();

  std::size_t idle_count();
  const std::filesystem::path& catalogue_path() const { return catalogue_path_; }

 private:
  struct Idle {
    Connection conn;
    FileIdentity file;
  };

  FileIdentity path_file() const;
  void put_back(Connection conn, FileIdentity file);

  std::filesystem::path catalogue_path_;
  std::size_t max_idle_;
  PoisonableMutex mutex_{"read connection pool lock poisoned"};
  std::vector<Idle> idle_;  // guarded by mutex_
};

}  // namespace qv::catalogue
