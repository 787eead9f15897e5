/*
 * Leases connections from a ReadConnectionPool over real SQLite files and checks what the next
 * lease sees after the last one was given back. The fixture keeps its own writer connection on the
 * same catalogue, so rows committed outside the pool can be looked for through a leased
 * connection. A lease returns its connection when it goes out of scope, which is why the tests use
 * inner blocks: the closing brace has to come before idle_count or the next acquire is checked.
 * Whether a connection is kept, reused or closed is read from idle_count and from the rows a
 * search returns.
 */
#include "catalogue/read_connection_pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "catalogue/asset_listing.h"
#include "catalogue/keyword_search.h"
#include "catalogue/query.h"
#include "catalogue_test_support.h"

namespace qv::catalogue {
namespace {

using qv::testing::FreshCatalogue;

class ReadConnectionPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writer_ = catalogue_.connect();
    qv::testing::insert_library(writer_, {.id = "lib"});
    // The one asset each fixture test starts with; a search for "oak" finds it and one for "lamp"
    // does not.
    add("a1", "oak chair.jpg", "2024-01-01 00:00:01");
  }

  void add(const std::string& id, const std::string& name, const std::string& seen) {
    // The location path is made from the file name, so "oak chair.jpg" is stored at /lib/oak
    // chair.jpg.
    qv::testing::insert_indexed_asset(writer_, {.id = id, .file_name = name, .extension = "jpg", .last_seen_at = seen},
                                      "lib", "/lib/" + name);
  }

  std::vector<std::string> search(Connection& conn, const std::string& query) {
    auto found = search_assets_by_keyword(conn, query, std::nullopt, std::nullopt);
    EXPECT_TRUE(found.ok()) << found.error();
    // A failed search has already been recorded as a test failure above; the empty vector just
    // lets the caller's comparison go on without reading a value that is not there.
    return found.ok() ? qv::testing::ids_of(*found) : std::vector<std::string>{};
  }

  FreshCatalogue catalogue_;
  Connection writer_;
};

TEST_F(ReadConnectionPoolTest, ReusesIdleConnectionsAndOpensOnePerConcurrentLease) {
  // The pool is declared before the leases, so they are destroyed first and go back to a pool that
  // still exists.
  ReadConnectionPool pool(catalogue_.sqlite_path(), 2);
  EXPECT_EQ(pool.idle_count(), 0u);  // nothing opened up front
  sqlite3* first = nullptr;
  {
    // Three leases are held at once against a limit of 2. The limit bounds how many idle
    // connections are kept, not how many can be out, so the third acquire succeeds too.
    auto a = pool.acquire();
    auto b = pool.acquire();
    auto c = pool.acquire();
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    first = a->connection().handle();
    EXPECT_NE(first, b->connection().handle());
    EXPECT_NE(b->connection().handle(), c->connection().handle());
    EXPECT_EQ(search(a->connection(), "oak"), std::vector<std::string>{"a1"});
  }
  EXPECT_EQ(pool.idle_count(), 2u);  // the third closed: only two are kept
  auto again = pool.acquire();
  ASSERT_TRUE(again.ok());
  // Taking a lease moves a connection out of the idle set, from 2 to 1, instead of opening
  // another.
  EXPECT_EQ(pool.idle_count(), 1u);
  // One connection is idle and one is still leased here; clear empties the idle set while the
  // lease stays out.
  pool.clear();
  EXPECT_EQ(pool.idle_count(), 0u);
}

TEST_F(ReadConnectionPoolTest, ALeasedConnectionIsConfiguredAndKeepsTheLargerPageCache) {
  ReadConnectionPool pool(catalogue_.sqlite_path());
  for (int lease_count = 0; lease_count < 2; ++lease_count) {  // newly opened, then reused
    auto lease = pool.acquire();
    ASSERT_TRUE(lease.ok()) << lease.error();
    // SQLite reads a negative cache_size as KiB and a positive one as pages, hence the minus sign
    // on the constant.
    EXPECT_EQ(query_value<std::int64_t>(lease->connection(), "PRAGMA cache_size").value(),
              -kReadConnectionCacheKib);
    EXPECT_EQ(query_value<std::int64_t>(lease->connection(), "PRAGMA foreign_keys").value(), 1);
    EXPECT_EQ(query_value<std::int64_t>(lease->connection(), "PRAGMA temp_store").value(), 2);  // memory
  }
  // A connection opened outside the pool keeps SQLite's default.
  auto plain = open_connection(catalogue_.sqlite_path());
  ASSERT_TRUE(plain.ok());
  EXPECT_NE(query_value<std::int64_t>(*plain, "PRAGMA cache_size").value(), -kReadConnectionCacheKib);
}

TEST_F(ReadConnectionPoolTest, AReusedConnectionSeesLaterCommitsAndStartsOutsideATransaction) {
  ReadConnectionPool pool(catalogue_.sqlite_path());
  {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease.ok());
    // An empty result first, so that the hit after the commit below can be told from one that was
    // there before.
    EXPECT_EQ(search(lease->connection(), "lamp"), std::vector<std::string>{});
    // Ranked hits go through a temporary table that stays with the connection.
    auto loaded = load_ranked_assets(lease->connection(), {{"a1", 0.5f}}, "p");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
  }
  // Committed by the writer while the pool's connection lies idle. The next lease has to find it
  // although the same connection searched before the row existed.
  add("a2", "brass lamp.jpg", "2024-01-01 00:00:02");
  {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease.ok());
    EXPECT_EQ(search(lease->connection(), "lamp"), std::vector<std::string>{"a2"});
    // The second call passes a different hit on the same connection. Were the temporary table not
    // emptied between calls, a1 would come back along with a2.
    auto loaded = load_ranked_assets(lease->connection(), {{"a2", 0.25f}}, "p");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(qv::testing::ids_of(*loaded), std::vector<std::string>{"a2"});  // no hit of the earlier call
    // A caller that fails inside a transaction hands the connection back in it.
    qv::testing::exec_ok(lease->connection(), "BEGIN; SELECT COUNT(*) FROM assets;");
  }
  EXPECT_EQ(pool.idle_count(), 0u);  // closed, not kept
  auto lease = pool.acquire();
  ASSERT_TRUE(lease.ok());
  // The connection left in its transaction was dropped on return, so this lease is a newly opened
  // one.
  EXPECT_FALSE(lease->connection().in_transaction());
}

TEST_F(ReadConnectionPoolTest, AKeptStatementLeftMidRunDoesNotHoldTheNextLeaseToAnOldSnapshot) {
  ReadConnectionPool pool(catalogue_.sqlite_path());
  {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease.ok());
    // The statement stays with the connection after the lease ends, so going back to the pool does
    // not by itself finish it.
    auto kept = lease->connection().cached_statement("SELECT id FROM assets");
    ASSERT_TRUE(kept.ok()) << kept.error();
    // One step yields the row of a1 and stops before the end of the result. SQLite keeps the
    // implicit read transaction open until the statement is reset or runs out of rows.
    ASSERT_TRUE((*kept)->step().value_or(false));  // a read snapshot opens here
  }
  add("a2", "brass lamp.jpg", "2024-01-01 00:00:02");
  auto lease = pool.acquire();
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ(pool.idle_count(), 0u);  // the same connection again
  // Two rows are a1 and a2. A count of 1 would mean the unfinished statement still held the
  // snapshot from before a2 was added.
  EXPECT_EQ(count_rows(lease->connection(), "SELECT COUNT(*) FROM assets").value_or(0), 2u);
}

TEST_F(ReadConnectionPoolTest, ConcurrentSearchesEachGetTheirOwnConnection) {
  for (int i = 0; i < 30; ++i) {
    // Starting at 10 keeps the seconds at two digits, 10 to 39, so the times sort correctly as
    // text and x29 is the newest.
    add("x" + std::to_string(i), "walnut table " + std::to_string(i) + ".jpg",
        "2024-02-01 00:00:" + std::to_string(10 + i));
  }
  ReadConnectionPool pool(catalogue_.sqlite_path());
  std::vector<std::thread> threads;
  // One slot per thread, sized before the threads start. Each thread writes its own element, so no
  // lock is needed.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The loop variable t is captured by value because it changes while the thread runs; the pool
    // and the failure counts are shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto lease = pool.acquire();
        if (!lease.ok()) {
          ++failures[t];
          continue;
        }
        // Ten rows after skipping five, newest first: x29 to x25 are skipped and x24 leads the
        // page.
        auto found = search_assets_by_keyword(lease->connection(), "walnut", 10, 5);
        if (!found.ok() || found->size() != 10 || found->front().id != "x24") ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  // All leases are back once the threads have joined. How many connections were opened depends on
  // how the threads overlapped, so the test checks a range and not one number.
  EXPECT_GE(pool.idle_count(), 1u);
  EXPECT_LE(pool.idle_count(), ReadConnectionPool::kDefaultMaxIdle);
}

TEST(ReadConnectionPoolOpen, AFailureToOpenIsSqlitesText) {
  qv::testing::TempDir dir;
  // The parent directory does not exist, so SQLite cannot create the file. Building the pool still
  // succeeds, since opening is left to acquire, and that is where the error shows.
  ReadConnectionPool pool(dir.path() / "missing" / "catalogue.sqlite");
  auto lease = pool.acquire();
  ASSERT_FALSE(lease.ok());
  EXPECT_EQ(lease.error(), "unable to open database file");
}

// A catalogue put in place of the one the kept connections opened (a data
// folder swapped, a catalogue made again): the next lease reads the file the
// path names now, not the kept connection's old one.
TEST_F(ReadConnectionPoolTest, AKeptConnectionIsNotHandedOutOnceThePathNamesAnotherFile) {
  ReadConnectionPool pool(catalogue_.sqlite_path());
  {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease.ok()) << lease.error();
    EXPECT_EQ(search(lease->connection(), "oak"), std::vector<std::string>{"a1"});
  }
  // Makes sure a connection to the old file really is waiting in the pool; without one the test
  // would show nothing about reuse.
  ASSERT_EQ(pool.idle_count(), 1u);

  FreshCatalogue other;
  {
    // The block closes this connection before the directory is moved.
    auto conn = other.connect();
    qv::testing::insert_library(conn, {.id = "lib"});
    qv::testing::insert_indexed_asset(conn, {.id = "b1", .file_name = "oak table.jpg", .extension = "jpg"}, "lib",
                                      "/lib/oak table.jpg");
  }
  // Assigning an empty Connection closes the writer, which also has the old file open, before its
  // directory is renamed.
  writer_ = Connection();
  // The swap below renames the directories, so both catalogue files must have the same name for
  // the pool's path to lead to the new one.
  ASSERT_EQ(other.sqlite_path().filename(), catalogue_.sqlite_path().filename());
  // The old directory has to be moved away first, because a rename onto a directory that is not
  // empty fails.
  std::filesystem::rename(catalogue_.data_dir(), catalogue_.dir() / "data-before");
  std::filesystem::rename(other.data_dir(), catalogue_.data_dir());
  auto lease = pool.acquire();
  ASSERT_TRUE(lease.ok()) << lease.error();
  // An open file descriptor stays with its file when the path changes, so a kept connection would
  // still answer a1 here; b1 comes from the other catalogue.
  EXPECT_EQ(search(lease->connection(), "oak"), std::vector<std::string>{"b1"});
}

}  // namespace
}  // namespace qv::catalogue
