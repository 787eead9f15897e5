// The two kinds of connection and what each one enforces.
#include "catalogue/connection.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "catalogue/lock_waits.h"
#include "catalogue/query.h"
#include "catalogue_test_support.h"
#include "support/unreadable.h"

namespace qv::catalogue {
namespace {

using qv::testing::FreshCatalogue;
namespace fs = std::filesystem;

struct ConnectionKind {
  const char* name;
  std::function<Result<Connection>(const std::filesystem::path&)> open;
  std::int64_t temp_store;  // 2 = memory, 0 = the build's default
};

const ConnectionKind kKinds[] = {
    {"configured", open_connection, 2},
    {"plain", open_plain_connection, 0},
};

TEST(ConnectionTest, BothKindsEnforceForeignKeysAndWaitFiveSecondsForLocks) {
  FreshCatalogue fresh;
  {
    auto setup = fresh.connect();
    qv::testing::insert_visible_asset(setup, "library-1", "asset-1", "/lib/a.jpg");
  }
  for (const auto& kind : kKinds) {
    auto conn = kind.open(fresh.sqlite_path());
    ASSERT_TRUE(conn.ok()) << kind.name << ": " << conn.error();
    EXPECT_EQ(query_value<std::int64_t>(*conn, "PRAGMA foreign_keys").value_or(-1), 1) << kind.name;
    EXPECT_EQ(query_value<std::int64_t>(*conn, "PRAGMA busy_timeout").value_or(-1), 5000) << kind.name;
    EXPECT_EQ(query_value<std::int64_t>(*conn, "PRAGMA temp_store").value_or(-1), kind.temp_store) << kind.name;

    // A parent that a location still references cannot be deleted ...
    auto deleted = execute(*conn, "DELETE FROM assets WHERE id = ?1", {"asset-1"});
    ASSERT_FALSE(deleted.ok()) << kind.name;
    EXPECT_EQ(deleted.error(), "FOREIGN KEY constraint failed") << kind.name;
    // ... and a child naming no parent cannot be inserted.
    auto orphan = execute(*conn,
        "INSERT INTO thumbnails (asset_id, thumb_path, status) VALUES ('no-such-asset', '', 'error')");
    ASSERT_FALSE(orphan.ok()) << kind.name;
    EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed") << kind.name;
  }
}

TEST(ConnectionTest, AConnectionWaitsForTheBusyTimeOutThenReportsTheLock) {
  FreshCatalogue fresh;
  auto holder = fresh.connect();
  qv::testing::exec_ok(holder, "BEGIN IMMEDIATE; INSERT INTO settings VALUES ('k', 'v', 'now');");
  auto other = open_plain_connection(fresh.sqlite_path());
  ASSERT_TRUE(other.ok());
  // Shorten the wait so the test stays quick; the message is what matters.
  ASSERT_TRUE(execute_batch(*other, "PRAGMA busy_timeout = 50").ok());
  auto blocked = execute(*other, "INSERT INTO settings VALUES ('k2', 'v', 'now')");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "database is locked");
}

TEST(ConnectionTest, OpeningAFileBelowAFileFailsWithSqlitesMessage) {
  qv::testing::TempDir dir;
  qv::testing::write_file(dir / "file", "x");
  for (const auto& kind : kKinds) {
    auto conn = kind.open(dir / "file" / "catalogue.sqlite3");
    ASSERT_FALSE(conn.ok()) << kind.name;
    EXPECT_EQ(conn.error(), "unable to open database file") << kind.name;
  }
}

// A data folder or a catalogue the user cannot write (a read-only copy, a
// folder whose permission was taken away): the text names the file and says
// what is read-only, rather than SQLite's bare "unable to open database file".
TEST(ConnectionTest, AReadOnlyFolderOrFileIsNamedInTheFailure) {
  struct Case {
    fs::perms folder, file;
    std::string tail;
  };
  qv::testing::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path catalogue = data / "zendrithai.sqlite3";
  // The folder is read-only for everyone, its owner included: a normal user
  // runs the body as the owner, root runs it as another user.
  const fs::perms read_only_folder = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  const std::vector<Case> cases = {
      {read_only_folder, fs::perms::all, ": its folder " + data.string() + " is read-only"},
      {fs::perms::all, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
       ": the file is read-only"},
  };
  for (const Case& c : cases) {
    fs::permissions(dir.path(), fs::perms::all);
    fs::remove_all(data);
    fs::create_directories(data);
    {
      auto conn = open_connection(catalogue);
      ASSERT_TRUE(conn.ok()) << conn.error();
      ASSERT_TRUE(execute_batch(*conn, "CREATE TABLE t (x INTEGER);").ok());
    }
    fs::permissions(catalogue, c.file);
    fs::permissions(data, c.folder);
    fs::create_directory(dir / "locked");
    fs::permissions(dir / "locked", fs::perms::none);
    const int result = qv::testing::run_where_unreadable(dir / "locked", [&] {
      auto conn = open_connection(catalogue);
      std::string text = conn.ok() ? "" : conn.error();
      if (conn.ok()) {
        const Status wrote = execute_batch(*conn, "INSERT INTO t VALUES (1);");
        text = wrote.ok() ? "written" : wrote.error();
      }
      const bool named = text.find(" (catalogue " + catalogue.string() + ")" + c.tail) != std::string::npos &&
                         text.size() == text.find(" (catalogue ") + (" (catalogue " + catalogue.string() + ")" + c.tail).size();
      if (!named) std::fprintf(stderr, "got: %s\n", text.c_str());
      return named ? 0 : 1;
    });
    fs::permissions(dir / "locked", fs::perms::all);
    fs::remove(dir / "locked");
    fs::permissions(data, fs::perms::all);
    if (result == qv::testing::kPermissionNotEnforced) GTEST_SKIP() << "permissions cannot be taken away here";
    EXPECT_EQ(result, 0) << c.tail;
  }
}

TEST(ConnectionTest, UriFileNamesAreAccepted) {
  qv::testing::TempDir dir;
  const auto path = dir / "uri.sqlite3";
  auto conn = open_connection("file:" + path.string() + "?mode=rwc");
  ASSERT_TRUE(conn.ok()) << conn.error();
  ASSERT_TRUE(execute_batch(*conn, "CREATE TABLE t (x)").ok());
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(ConnectionTest, AKeptStatementIsPreparedOnceAndHandedOutResetWithoutBindings) {
  FreshCatalogue fresh;
  auto conn = open_connection(fresh.sqlite_path());
  ASSERT_TRUE(conn.ok()) << conn.error();
  const std::string sql = "SELECT ?1 FROM (SELECT 1 UNION ALL SELECT 2)";
  auto first = conn->cached_statement(sql);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE((*first)->bind_all({"bound"}).ok());
  ASSERT_TRUE((*first)->step().value_or(false));  // left mid-run
  EXPECT_EQ(sqlite3_stmt_busy((*first)->handle()), 1);

  auto again = conn->cached_statement(sql);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(sqlite3_stmt_busy((*again)->handle()), 0);
  ASSERT_TRUE((*again)->step().value_or(false));
  EXPECT_EQ(sqlite3_column_type((*again)->handle(), 0), SQLITE_NULL);

  // A different text is another statement; a failing one is not kept.
  auto other = conn->cached_statement("SELECT 2");
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_NE(*other, *first);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto failing = conn->cached_statement("SELECT * FROM no_such_table");
    ASSERT_FALSE(failing.ok());
    EXPECT_EQ(failing.error(), "no such table: no_such_table");
  }
  ASSERT_TRUE(execute_batch(*conn, "CREATE TABLE no_such_table (x); INSERT INTO no_such_table VALUES (7);").ok());
  auto made = conn->cached_statement("SELECT * FROM no_such_table");
  ASSERT_TRUE(made.ok()) << made.error();
  ASSERT_TRUE((*made)->step().value_or(false));
  EXPECT_EQ(sqlite3_column_int64((*made)->handle(), 0), 7);

  ASSERT_TRUE((*other)->step().value_or(false));
  conn->reset_cached_statements();
  EXPECT_EQ(sqlite3_stmt_busy((*other)->handle()), 0);
  EXPECT_EQ(sqlite3_stmt_busy((*made)->handle()), 0);
}

// A long write grows the log to its own size; once it is settled and the
// next write restarts the log, the file is back within the limit, and the
// planner has statistics for the tables written.
TEST(ConnectionTest, TheLogShrinksAndStatisticsAppearAfterALongWriteIsSettled) {
  for (const ConnectionKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    FreshCatalogue fresh;
    auto conn = kind.open(fresh.sqlite_path());
    ASSERT_TRUE(conn.ok()) << conn.error();
    const std::filesystem::path wal = fresh.sqlite_path().string() + "-wal";
    ASSERT_TRUE(execute_batch(*conn,
        "CREATE TABLE bulk (id INTEGER PRIMARY KEY, body BLOB, tag TEXT); CREATE INDEX bulk_tag ON bulk(tag);"
        " BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000)"
        " INSERT INTO bulk (body, tag) SELECT randomblob(4000), i % 3 FROM n; COMMIT;").ok());
    ASSERT_GT(std::filesystem::file_size(wal), static_cast<std::uintmax_t>(2 * kWalSizeLimitBytes));

    // What the writer looked up on its way: the tables the planner needed.
    ASSERT_TRUE(count_rows(*conn, "SELECT COUNT(*) FROM bulk WHERE tag = '1'").ok());
    auto settled = settle_after_long_write(*conn, 6000);
    ASSERT_TRUE(settled.ok()) << settled.error();
    ASSERT_TRUE(execute_batch(*conn, "INSERT INTO bulk (body, tag) VALUES (x'00', 'x')").ok());
    EXPECT_LE(std::filesystem::file_size(wal), static_cast<std::uintmax_t>(kWalSizeLimitBytes));
    auto analysed = count_rows(*conn, "SELECT COUNT(*) FROM sqlite_stat1 WHERE tbl = 'bulk'");
    ASSERT_TRUE(analysed.ok()) << analysed.error();
    EXPECT_GT(*analysed, 0u);
  }
}

// Statistics come only from the end of a write that covered enough rows to
// describe the catalogue: those of a few rows would make later plans pass
// over whole tables as they grow.
TEST(ConnectionTest, AWriteOfFewRowsIsSettledWithoutTakingStatistics) {
  const struct {
    std::uint64_t rows;
    bool analysed;
  } cases[] = {{1, false}, {kStatisticsMinRows - 1, false}, {kStatisticsMinRows, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    FreshCatalogue fresh;
    auto conn = fresh.connect();
    qv::testing::exec_ok(conn,
        "CREATE TABLE bulk (id INTEGER PRIMARY KEY, tag TEXT); CREATE INDEX bulk_tag ON bulk(tag);"
        " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(c.rows) + ")"
        " INSERT INTO bulk (tag) SELECT i % 3 FROM n;");
    ASSERT_TRUE(count_rows(conn, "SELECT COUNT(*) FROM bulk WHERE tag = '1'").ok());
    auto settled = settle_after_long_write(conn, c.rows);
    ASSERT_TRUE(settled.ok()) << settled.error();
    auto analysed = count_rows(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_stat1'");
    ASSERT_TRUE(analysed.ok()) << analysed.error();
    EXPECT_EQ(*analysed == 1, c.analysed);
  }
}

// A connection that looked rows up by an index refreshes the statistics of
// that table when it closes, once the table outgrew them; the kept read
// connections leave that to the writers; and a close never waits for another
// writer's lock (the busy time-out) to do it.
TEST(ConnectionTest, ClosingAConnectionRefreshesTheStatisticsOfTheTablesItUsedWithoutWaiting) {
  struct Case {
    const char* name;
    bool read_connection;
    bool other_writer;
    bool analysed;
  };
  const Case cases[] = {
      {"writer", false, false, true},
      {"kept reader", true, false, false},
      {"writer beside another writer's transaction", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshCatalogue fresh;
    {
      auto setup = fresh.connect();
      // Statistics of 30 rows, then a hundred times the rows.
      qv::testing::exec_ok(setup,
          "CREATE TABLE bulk (id INTEGER PRIMARY KEY, tag TEXT); CREATE INDEX bulk_tag ON bulk(tag);"
          " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30)"
          " INSERT INTO bulk (tag) SELECT i % 3 FROM n; ANALYZE bulk;"
          " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2970)"
          " INSERT INTO bulk (tag) SELECT i % 3 FROM n;");
    }
    auto holder = fresh.connect();
    if (c.other_writer) qv::testing::exec_ok(holder, "BEGIN IMMEDIATE; INSERT INTO settings VALUES ('k', 'v', 'now');");
    std::uint64_t waits_while_closing = 0;
    {
      auto conn = open_connection(fresh.sqlite_path());
      ASSERT_TRUE(conn.ok()) << conn.error();
      if (c.read_connection) {
        ASSERT_TRUE(configure_read_connection(*conn).ok());
      }
      ASSERT_TRUE(count_rows(*conn, "SELECT COUNT(*) FROM bulk WHERE tag = '1'").ok());
      // Every sleep of a connection waiting for a lock is counted: a close
      // that waited for the other writer's lock slept at least once.
      const std::uint64_t before = lock_waits();
      conn = Result<Connection>(Connection());
      waits_while_closing = lock_waits() - before;
    }
    EXPECT_EQ(waits_while_closing, 0u);
    if (c.other_writer) qv::testing::exec_ok(holder, "COMMIT");
    auto rows = query_value<std::string>(holder, "SELECT stat FROM sqlite_stat1 WHERE idx = 'bulk_tag'");
    ASSERT_TRUE(rows.ok()) << rows.error();
    // Sampled statistics estimate the rows; far above 30 means refreshed.
    const long estimate = std::stol(*rows);
    if (c.analysed) {
      EXPECT_GT(estimate, 300) << *rows;
    } else {
      EXPECT_EQ(estimate, 30) << *rows;
    }
  }
}

}  // namespace
}  // namespace qv::catalogue
