// The searches' connection pool: what a leased connection is configured with.
#include "app/read_connections.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "catalogue/query.h"
#include "support/temp_dir.h"

namespace qv::app {
namespace {

TEST(ReadConnections, ALeaseNewOrReusedHasTheReadPageCacheAndTheUsualRules) {
  qv::testing::TempDir dir;
  const auto path = dir / "catalogue.sqlite3";
  ReadConnectionPool pool;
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

}  // namespace
}  // namespace qv::app
