// The count of lock waits, with real connections contending for one
// catalogue's write lock.
#include "catalogue/lock_waits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "catalogue/query.h"
#include "catalogue_test_support.h"
#include "support/eventually.h"

namespace qv::catalogue {
namespace {


Status write_setting(Connection& conn, const std::string& key) {
  QV_TRY_STATUS(execute_batch(conn, "BEGIN IMMEDIATE"));
  QV_TRY_STATUS(execute(conn, "INSERT INTO settings (key, value, updated_at) VALUES (?1, 'v', datetime('now'))", {key}));
  return execute_batch(conn, "COMMIT");
}

TEST(LockWaitsTest, AWriterWaitingForTheLockIsCountedAndWritersTakingTurnsAreNot) {
  qv::testing::FreshCatalogue fresh;
  auto holder = fresh.connect();
  auto waiter = fresh.connect();
  ASSERT_TRUE(count_lock_waits());

  // Writers one after another never wait.
  const std::uint64_t quiet = lock_waits();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(write_setting(holder, "a" + std::to_string(i)).ok());
    ASSERT_TRUE(write_setting(waiter, "b" + std::to_string(i)).ok());
  }
  EXPECT_EQ(lock_waits(), quiet);

  // A writer that finds the lock taken is counted while it waits, and gets
  // the lock once it is released.
  ASSERT_TRUE(execute_batch(holder, "BEGIN IMMEDIATE").ok());
  const std::uint64_t before = lock_waits();
  Status waited;
  std::thread second([&] { waited = write_setting(waiter, "after the holder"); });
  EXPECT_TRUE(qv::testing::eventually([&] { return lock_waits() > before; }, std::chrono::seconds(20)));
  EXPECT_EQ(count_rows(holder, "SELECT count(*) FROM settings WHERE key = 'after the holder'").value_or(9), 0u);
  ASSERT_TRUE(execute_batch(holder, "COMMIT").ok());
  second.join();
  EXPECT_TRUE(waited.ok()) << waited.error();
  EXPECT_EQ(count_rows(holder, "SELECT count(*) FROM settings WHERE key = 'after the holder'").value_or(9), 1u);
}

}  // namespace
}  // namespace qv::catalogue
