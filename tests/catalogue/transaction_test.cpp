// Deferred and write transactions and their rollback on every failure.
#include "catalogue/transaction.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "catalogue/busy_retry.h"
#include "catalogue/query.h"
#include "catalogue_test_support.h"
#include "support/gate.h"
#include "support/temp_dir.h"

namespace qv::catalogue {
namespace {

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_connection(dir_ / "t.sqlite3");
    ASSERT_TRUE(opened.ok()) << opened.error();
    conn_ = std::move(opened).value();
    ASSERT_TRUE(execute_batch(conn_,
                              "PRAGMA journal_mode = WAL;"
                              "CREATE TABLE parent (id TEXT PRIMARY KEY);"
                              "CREATE TABLE child (id TEXT PRIMARY KEY, parent_id TEXT "
                              "  REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
                              "CREATE TABLE item (id TEXT PRIMARY KEY);")
                    .ok());
  }

  std::uint64_t items() { return count_rows(conn_, "SELECT COUNT(*) FROM item").value_or(999); }

  // Opens `reached` once `conn` first finds the database locked; it then
  // keeps trying for the lock, as its busy time-out would (for up to 20 s).
  static void open_when_blocked(Connection& conn, qv::testing::Gate& reached) {
    sqlite3_busy_handler(
        conn.handle(),
        [](void* gate, int tries) -> int {
          if (tries == 0) static_cast<qv::testing::Gate*>(gate)->open();
          sqlite3_sleep(1);
          return tries < 20000 ? 1 : 0;
        },
        &reached);
  }

  qv::testing::TempDir dir_;
  Connection conn_;
};

TEST_F(TransactionTest, ATransactionDroppedWithoutCommitIsRolledBack) {
  {
    auto tx = Transaction::begin(conn_);
    ASSERT_TRUE(tx.ok()) << tx.error();
    ASSERT_TRUE(execute(conn_, "INSERT INTO item VALUES ('a')").ok());
    EXPECT_TRUE(conn_.in_transaction());
  }
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(items(), 0u);
}

TEST_F(TransactionTest, AWriteTransactionCannotBeFailedByAWriterBetweenItsReadAndItsWrite) {
  auto other = open_connection(dir_ / "t.sqlite3");
  ASSERT_TRUE(other.ok()) << other.error();

  // Deferred: once it has read, a commit elsewhere leaves it unable to write.
  {
    auto tx = Transaction::begin(conn_);
    ASSERT_TRUE(tx.ok()) << tx.error();
    EXPECT_EQ(items(), 0u);
    ASSERT_TRUE(execute(*other, "INSERT INTO item VALUES ('other-1')").ok());
    auto late = execute(conn_, "INSERT INTO item VALUES ('mine-1')");
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), "database is locked");
  }

  // For writing: the other writer waits for the commit instead.
  auto tx = Transaction::begin_write(conn_);
  ASSERT_TRUE(tx.ok()) << tx.error();
  EXPECT_EQ(items(), 1u);
  Result<std::uint64_t> other_write = fail("not run");
  qv::testing::Gate reached;
  open_when_blocked(*other, reached);
  std::thread writer([&] { other_write = execute(*other, "INSERT INTO item VALUES ('other-2')"); });
  EXPECT_TRUE(reached.wait());
  EXPECT_TRUE(execute(conn_, "INSERT INTO item VALUES ('mine-2')").ok());
  EXPECT_TRUE(tx->commit().ok());
  writer.join();
  EXPECT_TRUE(other_write.ok()) << other_write.error();
  EXPECT_EQ(items(), 3u);
}

// The catalogue's writers go through in_write_transaction: from its start, a
// writer elsewhere waits for its commit, so its own reads stay current.
TEST_F(TransactionTest, InWriteTransactionKeepsOtherWritersWaitingFromItsStart) {
  auto other = open_connection(dir_ / "t.sqlite3");
  ASSERT_TRUE(other.ok()) << other.error();
  std::atomic<bool> other_done{false};
  Result<std::uint64_t> other_write = fail("not run");
  qv::testing::Gate reached;
  open_when_blocked(*other, reached);
  std::thread writer;
  auto outcome = in_write_transaction(conn_, [&]() -> Status {
    EXPECT_EQ(items(), 0u);
    writer = std::thread([&] {
      other_write = execute(*other, "INSERT INTO item VALUES ('other')");
      other_done = true;
    });
    EXPECT_TRUE(reached.wait());
    EXPECT_FALSE(other_done);
    QV_TRY_STATUS(execute(conn_, "INSERT INTO item VALUES ('mine')"));
    return {};
  });
  writer.join();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_TRUE(other_write.ok()) << other_write.error();
  EXPECT_EQ(items(), 2u);
}

TEST_F(TransactionTest, InTransactionCommitsOnSuccessAndRollsBackOnTheFirstFailure) {
  auto committed = in_transaction(conn_, [&]() -> Result<int> {
    QV_TRY_STATUS(execute(conn_, "INSERT INTO item VALUES ('a')"));
    return 7;
  });
  ASSERT_TRUE(committed.ok()) << committed.error();
  EXPECT_EQ(*committed, 7);
  EXPECT_EQ(items(), 1u);

  auto failed = in_transaction(conn_, [&]() -> Status {
    QV_TRY_STATUS(execute(conn_, "INSERT INTO item VALUES ('b')"));
    QV_TRY_STATUS(execute(conn_, "INSERT INTO item VALUES ('a')"));  // duplicate
    QV_TRY_STATUS(execute(conn_, "INSERT INTO item VALUES ('c')"));
    return {};
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "UNIQUE constraint failed: item.id");
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(items(), 1u);
}

TEST_F(TransactionTest, AFailedCommitRollsBackAndReturnsSqlitesMessage) {
  auto outcome = in_transaction(conn_, [&]() -> Status {
    QV_TRY_STATUS(execute(conn_, "INSERT INTO item VALUES ('x')"));
    // A deferred foreign key is only checked at COMMIT.
    QV_TRY_STATUS(execute(conn_, "INSERT INTO child VALUES ('c', 'no-parent')"));
    return {};
  });
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "FOREIGN KEY constraint failed");
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(items(), 0u);
  EXPECT_EQ(count_rows(conn_, "SELECT COUNT(*) FROM child").value_or(9), 0u);
}

TEST_F(TransactionTest, BeginIsDeferredSoOtherWritersProceedUntilTheFirstWrite) {
  auto other = open_connection(dir_ / "t.sqlite3");
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(execute_batch(*other, "PRAGMA busy_timeout = 0").ok());
  auto tx = Transaction::begin(conn_);
  ASSERT_TRUE(tx.ok());
  // No lock yet: the other connection can write.
  EXPECT_TRUE(execute(*other, "INSERT INTO item VALUES ('other')").ok());
  ASSERT_TRUE(execute(conn_, "INSERT INTO item VALUES ('mine')").ok());
  // Now this transaction holds the write lock.
  auto blocked = execute(*other, "INSERT INTO item VALUES ('late')");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "database is locked");
  ASSERT_TRUE(tx->commit().ok());
  EXPECT_EQ(items(), 2u);
}

}  // namespace
}  // namespace qv::catalogue

// Waiting out a busy catalogue: retry_while_busy and its limits, and the
// text a real lock held by another connection gives.
namespace qv::catalogue {
namespace {



using namespace std::chrono_literals;

TEST(RetryWhileBusy, RetriesOnlyTheBusyTextAndGivesUpAfterItsBound) {
  struct Case {
    const char* name;
    int busy_answers;              // how many attempts answer busy before the last answer
    const char* last_error;        // nullptr: success
    std::chrono::milliseconds give_up_after;
    int expected_attempts;
    const char* expected_error;    // nullptr: success
  };
  const Case cases[] = {
      {"success at once", 0, nullptr, 1s, 1, nullptr},
      {"busy twice, then success", 2, nullptr, 10s, 3, nullptr},
      {"another failure is not retried", 0, "FOREIGN KEY constraint failed", 10s, 1,
       "FOREIGN KEY constraint failed"},
      {"busy, then another failure", 1, "disk I/O error", 10s, 2, "disk I/O error"},
      {"busy past the bound", 1'000'000, nullptr, 0ms, 1, "database is locked"},
  };
  for (const Case& c : cases) {
    int attempts = 0;
    const Status outcome = retry_while_busy(
        [&]() -> Status {
          ++attempts;
          if (attempts <= c.busy_answers) return fail(std::string(kBusyMessage));
          if (c.last_error != nullptr) return fail(c.last_error);
          return {};
        },
        BusyRetryLimits{1ms, 2ms, c.give_up_after});
    EXPECT_EQ(attempts, c.expected_attempts) << c.name;
    EXPECT_EQ(outcome.ok(), c.expected_error == nullptr) << c.name;
    if (c.expected_error != nullptr && !outcome.ok()) {
      EXPECT_EQ(outcome.error(), c.expected_error) << c.name;
    }
  }
}

// SQLite's own answer to a write that waited out the busy time-out is the
// text retry_while_busy takes for busy.
TEST(RetryWhileBusy, SqlitesAnswerToAWriteBehindAnotherWriterIsTheBusyText) {
  testing::FreshCatalogue fresh;
  auto holder = fresh.connect();
  auto writer = fresh.connect();
  ASSERT_TRUE(execute_batch(writer, "PRAGMA busy_timeout = 10").ok());
  auto held = Transaction::begin_write(holder);
  ASSERT_TRUE(held.ok()) << held.error();
  auto blocked = Transaction::begin_write(writer);
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(is_busy_error(blocked.error())) << blocked.error();
  ASSERT_TRUE(held->commit().ok());
  int attempts = 0;
  const Status written = retry_while_busy([&]() -> Status {
    ++attempts;
    return in_write_transaction(writer, [] { return Status{}; });
  });
  EXPECT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace qv::catalogue
