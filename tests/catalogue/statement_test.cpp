// Bound values and typed, non-coercing column reads.
#include "catalogue/statement.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "catalogue/query.h"
#include "support/temp_dir.h"

namespace qv::catalogue {
namespace {

// Each test runs on a database file of its own, opened in SetUp, so nothing a test leaves behind
// reaches the next. An ASSERT that fails in SetUp keeps the test body from running on an unopened
// connection.
class StatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_connection(dir_ / "t.sqlite3");
    ASSERT_TRUE(opened.ok()) << opened.error();
    conn_ = std::move(opened).value();
  }

  // Reads column 0 of "SELECT <expr> AS v" as T.
  template <typename T>
  Result<T> read_as(const std::string& expr) {
    // The expression is pasted into the SQL as it stands, so callers pass SQL literals with their
    // own quotes. The alias fixes the column's name, which is why the expected messages can say
    // column 0 `v`.
    return query_value<T>(conn_, "SELECT " + expr + " AS v");
  }

  // Declared before the connection: members are destroyed in reverse order, so the database is
  // closed before its directory goes.
  qv::testing::TempDir dir_;
  Connection conn_;
};

TEST_F(StatementTest, ReadsFailOnAWrongStorageTypeInsteadOfCoercing) {
  struct Case {
    std::string expr;
    std::string error;  // empty: the read succeeds
  };
  // Text reads.
  for (const Case& c : std::initializer_list<Case>{
           {"'abc'", ""},
           {"5", "invalid column type: column 0 `v` holds integer, expected text"},
           {"1.5", "invalid column type: column 0 `v` holds real, expected text"},
           {"NULL", "invalid column type: column 0 `v` holds null, expected text"},
           {"x'00'", "invalid column type: column 0 `v` holds blob, expected text"},
       }) {
    auto read = read_as<std::string>(c.expr);
    // Success is mapped to the empty string, so one comparison covers both outcomes: an unexpected
    // failure shows its message, and an unexpected success shows as "" against the expected text.
    EXPECT_EQ(read.ok() ? "" : read.error(), c.error) << c.expr;
  }
  // Integer reads: never from text or real, and range-checked.
  for (const Case& c : std::initializer_list<Case>{
           {"'5'", "invalid column type: column 0 `v` holds text, expected i64"},
           {"2.0", "invalid column type: column 0 `v` holds real, expected i64"},
           {"-9223372036854775808", ""},
       }) {
    auto read = read_as<std::int64_t>(c.expr);
    EXPECT_EQ(read.ok() ? "" : read.error(), c.error) << c.expr;
  }
  // -1 has the right storage type but no unsigned value, so it must fail on range, not on type,
  // and must not wrap to a huge number.
  auto negative = read_as<std::uint64_t>("-1");
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error(), "integer out of range: column 0 `v` holds -1, expected u64");
  // 4294967296 is 2^32, one past the largest u32. The last check below reads 4294967295, which
  // still fits; its fallback of 0 would show a failed read as a mismatch.
  auto too_wide = read_as<std::uint32_t>("4294967296");
  ASSERT_FALSE(too_wide.ok());
  EXPECT_EQ(too_wide.error(), "integer out of range: column 0 `v` holds 4294967296, expected u32");
  EXPECT_EQ(read_as<std::uint32_t>("4294967295").value_or(0), 4294967295u);
}

TEST_F(StatementTest, RealReadsAcceptWholeNumbersAndOptionalReadsTurnNullIntoAbsent) {
  // The fallback of -1 is never an expected value, so a failed read cannot pass for a good one.
  EXPECT_EQ(read_as<double>("3").value_or(-1), 3.0);
  EXPECT_EQ(read_as<double>("0.25").value_or(-1), 0.25);
  EXPECT_FALSE(read_as<double>("'0.25'").ok());

  // The result holds an optional, so two kinds of nothing must be told apart. NULL has to give a
  // successful read of an absent value; a failed read would fall back to "x" and not equal
  // nullopt. The two checks after it expect a value, so they fall back to nullopt instead.
  EXPECT_EQ(read_as<std::optional<std::string>>("NULL").value_or("x"), std::nullopt);
  EXPECT_EQ(read_as<std::optional<std::string>>("'t'").value_or(std::nullopt), "t");
  EXPECT_EQ(read_as<std::optional<std::int64_t>>("7").value_or(std::nullopt), 7);
  // An optional read is still typed: text is not an absent integer.
  EXPECT_FALSE(read_as<std::optional<std::int64_t>>("'7'").ok());

  // 2 reads as true, so a stored flag need not be exactly 1. Each fallback is the opposite of the
  // expected answer, so a failed read is noticed.
  EXPECT_EQ(read_as<bool>("2").value_or(false), true);
  EXPECT_EQ(read_as<bool>("0").value_or(true), false);
  EXPECT_FALSE(read_as<bool>("'true'").ok());
}

TEST_F(StatementTest, EveryKindOfValueBindsWithItsOwnStorageType) {
  struct Case {
    SqlValue value;
    std::string type;
    std::string text;
  };
  // Optionals with a declared type, unlike the bare nullopt in the table: the empty one must bind
  // as null, the filled one as the integer it holds.
  const std::optional<std::string> no_text;
  const std::optional<std::int64_t> some_number = 42;
  const Case cases[] = {
      {SqlValue("text with 'quote'; DROP TABLE x"), "text", "text with 'quote'; DROP TABLE x"},
      {SqlValue(std::string("owned")), "text", "owned"},
      {SqlValue(std::string_view("view")), "text", "view"},
      {SqlValue(std::int64_t{-7}), "integer", "-7"},
      {SqlValue(std::uint64_t{9223372036854775807ULL}), "integer", "9223372036854775807"},
      {SqlValue(true), "integer", "1"},
      {SqlValue(0.5), "real", "0.5"},
      {SqlValue(2.5f), "real", "2.5"},
      {SqlValue(std::nullopt), "null", ""},
      {SqlValue(no_text), "null", ""},
      {SqlValue(some_number), "integer", "42"},
  };
  for (const Case& c : cases) {
    // Both columns use the one parameter: typeof shows the storage type it was bound with, the
    // cast shows its value. Casting NULL to text is still NULL, so the second column is read as an
    // optional and an absent text becomes "".
    auto row = query_row(conn_, "SELECT typeof(?1), CAST(?1 AS TEXT)", {c.value}, [](Row& r) {
      return std::make_pair(r.get<std::string>(0), r.get<std::optional<std::string>>(1).value_or(""));
    });
    ASSERT_TRUE(row.ok()) << c.type << ": " << row.error();
    EXPECT_EQ(row->first, c.type);
    EXPECT_EQ(row->second, c.text);
  }
}

TEST_F(StatementTest, UnsignedValuesBeyondTheSignedRangeAreRefusedNotWrapped) {
  // 2^63, one more than the largest signed 64-bit integer, which the test above binds without
  // trouble. Wrapped, it would come back as a negative number.
  auto read = query_value<std::int64_t>(conn_, "SELECT ?1", {std::uint64_t{9223372036854775808ULL}});
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "parameter 1 is too large for the catalogue: 9223372036854775808");
}

TEST_F(StatementTest, TheParameterCountMustMatchTheStatement) {
  // SQLite itself treats an unbound parameter as NULL, so without the count check this sum would
  // quietly be NULL.
  auto too_few = query_value<std::int64_t>(conn_, "SELECT ?1 + ?2", {1});
  ASSERT_FALSE(too_few.ok());
  EXPECT_EQ(too_few.error(), "wrong number of parameters: the statement takes 2, 1 given");
  auto too_many = execute(conn_, "SELECT 1", {1, 2});
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error(), "wrong number of parameters: the statement takes 0, 2 given");
}

TEST_F(StatementTest, PreparingRefusesEmptyTextAndMoreThanOneStatement) {
  auto two = Statement::prepare(conn_, "SELECT 1; SELECT 2");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error(), "more than one SQL statement given to one prepared statement");
  // Text with nothing but a comment compiles to no statement at all, so there is nothing to step
  // and preparing must fail.
  EXPECT_FALSE(Statement::prepare(conn_, "  -- nothing\n").ok());
  // Trailing separators and comments are not a second statement.
  EXPECT_TRUE(Statement::prepare(conn_, "SELECT 1; -- done\n /* c */ ;").ok());
  auto bad = Statement::prepare(conn_, "SELEC 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "near \"SELEC\": syntax error");
}

TEST_F(StatementTest, AStatementSteppedByHandCanBeResetAndRunAgain) {
  auto stmt = Statement::prepare(conn_,
      "WITH RECURSIVE n(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM n WHERE value < ?1) "
      "SELECT value FROM n");
  ASSERT_TRUE(stmt.ok()) << stmt.error();
  // Bound once for both runs. With 3 the query yields 1, 2 and 3, sum 6. If reset dropped the
  // value, the second run would compare with NULL, stop after the first row and sum to 1.
  ASSERT_TRUE(stmt->bind_all({3}).ok());
  for (int run = 0; run < 2; ++run) {
    std::int64_t sum = 0;
    for (;;) {
      auto has_row = stmt->step();
      ASSERT_TRUE(has_row.ok()) << has_row.error();
      if (!*has_row) break;
      // A failed read adds -100, which spoils the sum instead of passing as a zero.
      sum += stmt->row().try_get<std::int64_t>(0).value_or(-100);
    }
    EXPECT_EQ(sum, 6) << "run " << run;
    stmt->reset();
  }
}

}  // namespace
}  // namespace qv::catalogue
