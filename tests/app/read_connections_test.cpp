// The searches' connections: what a leased connection is configured with, and
// one pool per catalogue path.
#include "app/read_connections.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "catalogue/query.h"
#include "support/temp_dir.h"

namespace qv::app {
namespace {

TEST(ReadConnections, ALeaseNewOrReusedHasTheReadPageCacheAndTheUsualRules) {
  qv::testing::TempDir dir;
  const auto path = dir / "catalogue.sqlite3";
  // A kept connection is handed out again only while the path names the
  // file it opened, so the file must be there before the first lease, as
  // the application's catalogue is.
  std::ofstream(path).flush();
  ReadConnectionPools pool;
  sqlite3* first = nullptr;
  for (int lease_count = 0; lease_count < 2; ++lease_count) {  // newly opened, then reused
    auto lease = pool.acquire(path);
    ASSERT_TRUE(lease.ok()) << lease.error();
    catalogue::Connection& conn = lease->connection();
    if (lease_count == 0) first = conn.handle();
    EXPECT_EQ(conn.handle(), first);
    EXPECT_EQ(catalogue::query_value<std::int64_t>(conn, "PRAGMA cache_size").value(),
              -catalogue::kReadConnectionCacheKib);
    EXPECT_EQ(catalogue::query_value<std::int64_t>(conn, "PRAGMA foreign_keys").value(), 1);
    EXPECT_EQ(catalogue::query_value<std::int64_t>(conn, "PRAGMA temp_store").value(), 2);  // memory
  }
}

TEST(ReadConnections, EachCataloguePathHasItsOwnIdleConnections) {
  qv::testing::TempDir dir;
  const auto first_path = dir / "first.sqlite3";
  const auto second_path = dir / "second.sqlite3";
  for (const auto& path : {first_path, second_path}) std::ofstream(path).flush();
  ReadConnectionPools pools;
  sqlite3* first = nullptr;
  sqlite3* second = nullptr;
  {
    auto first_lease = pools.acquire(first_path);
    auto second_lease = pools.acquire(second_path);
    ASSERT_TRUE(first_lease.ok() && second_lease.ok());
    first = first_lease->connection().handle();
    second = second_lease->connection().handle();
    EXPECT_NE(first, second);
  }
  EXPECT_EQ(pools.idle_count(), 2u);
  // Whichever was handed back last, a path gets its own catalogue's connection.
  for (const auto& [path, handle] : {std::pair{second_path, second}, std::pair{first_path, first}}) {
    auto lease = pools.acquire(path);
    ASSERT_TRUE(lease.ok()) << lease.error();
    EXPECT_EQ(lease->connection().handle(), handle) << path;
    EXPECT_EQ(catalogue::query_value<std::string>(lease->connection(),
                                                  "SELECT file FROM pragma_database_list WHERE name = 'main'")
                  .value(),
              path.string());
  }
}

}  // namespace
}  // namespace qv::app
