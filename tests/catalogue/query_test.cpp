// The query helpers: counts, single rows, mapped lists, scripts.
#include "catalogue/query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qv::catalogue {
namespace {

// Runs the query helpers against a real SQLite database holding three rows, so the expected error
// texts include SQLite's own messages. GoogleTest builds a new fixture object for each test, and
// SetUp opens the connection and fills the table before the body runs. The tests share only that
// starting data: sizes 1 to 3, with a null note on row "a" alone. Helpers hand back a result that
// is checked with ok() before its value or error is read.
class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_connection(dir_ / "q.sqlite3");
    ASSERT_TRUE(opened.ok()) << opened.error();
    conn_ = std::move(opened).value();
    ASSERT_TRUE(execute_batch(conn_,
                              "CREATE TABLE items (id TEXT PRIMARY KEY, size INTEGER, note TEXT);"
                              "INSERT INTO items VALUES ('a', 1, NULL), ('b', 2, 'two'), ('c', 3, 'three');")
                    .ok());
  }

  // Members are destroyed in reverse order, so the connection goes before the directory object
  // that holds its file.
  qv::testing::TempDir dir_;
  Connection conn_;
};

TEST_F(QueryTest, CountRowsReadsOneIntegerAndClampsNegativesToZero) {
  struct Case {
    std::string sql;
    std::string expected;  // a number, or the error text
  };
  // An aggregate such as COUNT(*) yields a row even when nothing matches, while "WHERE 0" on a
  // plain select yields none and so gives the no-row error instead of 0.
  const Case cases[] = {
      {"SELECT COUNT(*) FROM items", "3"},
      {"SELECT -5", "0"},
      {"SELECT 0", "0"},
      {"SELECT id FROM items WHERE 0", std::string(kNoRowMessage)},
      {"SELECT 'three'", "invalid column type: column 0 `'three'` holds text, expected i64"},
      {"SELECT COUNT(*) FROM items WHERE size > ?1", "wrong number of parameters: the statement takes 1, 0 given"},
      {"SELECT COUNT(*) FROM nowhere", "no such table: nowhere"},
  };
  for (const Case& c : cases) {
    auto count = count_rows(conn_, c.sql);
    // Both outcomes become text, so one comparison covers numbers and errors; the count is
    // dereferenced only when ok.
    EXPECT_EQ(count.ok() ? std::to_string(*count) : count.error(), c.expected) << c.sql;
  }
}

TEST_F(QueryTest, SingleRowReadsTellNoRowApartFromFailures) {
  // The result nests two optionals: the outer one is empty when no row matches, the inner one when
  // the note is null.
  auto absent = query_optional_row(conn_, "SELECT note FROM items WHERE id = ?1", {"zzz"},
                                    [](Row& row) { return row.get<std::optional<std::string>>(0); });
  ASSERT_TRUE(absent.ok()) << absent.error();
  EXPECT_FALSE(absent->has_value());

  auto required = query_row(conn_, "SELECT note FROM items WHERE id = ?1", {"zzz"},
                            [](Row& row) { return row.get<std::optional<std::string>>(0); });
  ASSERT_FALSE(required.ok());
  EXPECT_EQ(required.error(), kNoRowMessage);

  auto present = query_row(conn_, "SELECT note FROM items WHERE id = ?1", {"b"},
                           [](Row& row) { return row.get<std::optional<std::string>>(0); });
  ASSERT_TRUE(present.ok()) << present.error();
  EXPECT_EQ(*present, "two");
}

TEST_F(QueryTest, AFailedReadInsideAMapperEndsTheQueryWithItsText) {
  // Row "a" has a null note: reading it as required text fails on that row.
  auto rows = query_rows(conn_, "SELECT id, note FROM items ORDER BY id DESC", {}, [](Row& row) {
    return row.get<std::string>(0) + "=" + row.get<std::string>(1);
  });
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error(), "invalid column type: column 1 `note` holds null, expected text");

  // This mapper returns a Result, yet the list holds plain strings: sizes 2 and 3 pass the filter,
  // giving "b2" and "c3".
  auto mapped = query_rows(conn_, "SELECT id, size FROM items WHERE size >= ?1 ORDER BY id", {2},
                           [](Row& row) -> Result<std::string> {
                             QV_TRY(auto id, row.try_get<std::string>(0));
                             return id + std::to_string(row.get<std::int64_t>(1));
                           });
  ASSERT_TRUE(mapped.ok()) << mapped.error();
  EXPECT_EQ(*mapped, (std::vector<std::string>{"b2", "c3"}));
}

TEST_F(QueryTest, ExecuteReportsChangedRowsAndSqliteMessages) {
  // Rows "b" and "c" match and become 3 and 4; "a" stays at 1, hence two changes.
  auto changed = execute(conn_, "UPDATE items SET size = size + 1 WHERE size >= ?1", {2});
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(*changed, 2u);

  auto duplicate = execute(conn_, "INSERT INTO items (id) VALUES (?1)", {"a"});
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error(), "UNIQUE constraint failed: items.id");
}

TEST_F(QueryTest, ABatchStopsAtItsFirstFailureAndKeepsWhatRanBefore) {
  auto batch = execute_batch(conn_,
                             "INSERT INTO items VALUES ('d', 4, NULL);"
                             "INSERT INTO items VALUES ('a', 9, NULL);"
                             "INSERT INTO items VALUES ('e', 5, NULL);");
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error(), "UNIQUE constraint failed: items.id");
  // The fallback 9 matches neither expected count, so a failed query cannot pass as 1 or 0.
  EXPECT_EQ(count_rows(conn_, "SELECT COUNT(*) FROM items WHERE id = 'd'").value_or(9), 1u);
  EXPECT_EQ(count_rows(conn_, "SELECT COUNT(*) FROM items WHERE id = 'e'").value_or(9), 0u);
}

TEST_F(QueryTest, ForEachRowStopsAtTheFirstFailureOfTheVisitor) {
  std::vector<std::string> seen;
  auto walked = for_each_row(conn_, "SELECT id FROM items ORDER BY id", {}, [&seen](Row& row) -> Status {
    seen.push_back(row.get<std::string>(0));
    // The id is stored before the failure, so "b" is in the list and "c" is never visited.
    if (seen.size() == 2) return fail("enough");
    return {};
  });
  ASSERT_FALSE(walked.ok());
  EXPECT_EQ(walked.error(), "enough");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace qv::catalogue
