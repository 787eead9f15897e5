// Prepared statements and typed column reads; see statement.h for the texts.
#include "catalogue/statement.h"

#include <sqlite3.h>

#include <cctype>

namespace qv::catalogue {
namespace {

// SQLite has five storage classes, so after the four named cases the default stands for
// SQLITE_NULL. A null in a required column therefore reads "holds null" in the error text.
const char* storage_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

// Builds the part of the error text that both column failures share: index 2 named path gives
// "column 2 `path`". SQLite returns a null name when it runs out of memory, and a std::string must
// not be built from a null pointer.
std::string column_label(sqlite3_stmt* stmt, int column) {
  const char* name = sqlite3_column_name(stmt, column);
  return "column " + std::to_string(column) + " `" + (name != nullptr ? name : "") + "`";
}

// Checks the index and the storage type; `accepted` lists the SQLite types the
// caller can read without coercion.
Status check_column(sqlite3_stmt* stmt, int column, std::initializer_list<int> accepted,
                    std::string_view expected) {
  // The index is checked before anything else touches the column, because SQLite leaves the result
  // of reading an out-of-range column undefined.
  const int count = sqlite3_column_count(stmt);
  if (column < 0 || column >= count) {
    return fail("invalid column index " + std::to_string(column) + ": the row has " +
                std::to_string(count) + " columns");
  }
  // The type has to be asked before the value is read: a converting sqlite3_column_* call may
  // change the stored form, after which the reported type is undefined.
  const int type = sqlite3_column_type(stmt, column);
  for (int ok : accepted) {
    if (type == ok) return {};
  }
  return fail("invalid column type: " + column_label(stmt, column) + " holds " + storage_type_name(type) +
              ", expected " + std::string(expected));
}

// SQLite hands back integers as signed 64-bit values, so each integer width is read that way first
// and then narrowed. `expected` is only the type name shown in the error text.
template <typename Int>
Result<Int> read_integer(sqlite3_stmt* stmt, int column, std::string_view expected) {
  QV_TRY_STATUS(check_column(stmt, column, {SQLITE_INTEGER}, expected));
  const std::int64_t value = sqlite3_column_int64(stmt, column);
  // std::in_range compares by mathematical value, so -1 is refused for the unsigned types instead
  // of wrapping, and 4294967296 is refused for u32 instead of becoming 0. For i64 the test always
  // passes.
  if (!std::in_range<Int>(value)) {
    return fail("integer out of range: " + column_label(stmt, column) + " holds " + std::to_string(value) +
                ", expected " + std::string(expected));
  }
  return static_cast<Int>(value);
}

// True when the rest of a prepared text holds only white space and comments,
// which sqlite3_prepare leaves behind after the last statement.
bool only_blank_or_comment(std::string_view rest) {
  // Each branch moves `i` past one blank, semicolon or comment, so the loop ends. For "SELECT 1;
  // -- done" the rest is " -- done" and passes; a further "SELECT 2" stops at its "S" and returns
  // false.
  std::size_t i = 0;
  while (i < rest.size()) {
    if (std::isspace(static_cast<unsigned char>(rest[i])) || rest[i] == ';') {
      ++i;
    } else if (rest.substr(i, 2) == "--") {
      auto end = rest.find('\n', i);
      // A line comment without a newline, or a block comment without its end mark, runs to the end
      // of the text.
      i = end == std::string_view::npos ? rest.size() : end + 1;
    } else if (rest.substr(i, 2) == "/*") {
      auto end = rest.find("*/", i + 2);
      i = end == std::string_view::npos ? rest.size() : end + 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- Row ------------------------------------------------------------------

int Row::column_count() const { return sqlite3_column_count(stmt_); }

// Does not check the index; the caller must keep it within the row, as the std::optional form of
// try_get does before it asks.
bool Row::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

template <>
Result<std::string> Row::try_get<std::string>(int column) const {
  QV_TRY_STATUS(check_column(stmt_, column, {SQLITE_TEXT}, "text"));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked after sqlite3_column_text, so the count is that of the UTF-8 form just returned. Taking
  // the length from here, not from a terminator, keeps text with embedded zero bytes whole.
  const int bytes = sqlite3_column_bytes(stmt_, column);
  return std::string(text != nullptr ? text : "", static_cast<std::size_t>(bytes));
}

template <>
Result<std::int64_t> Row::try_get<std::int64_t>(int column) const {
  return read_integer<std::int64_t>(stmt_, column, "i64");
}

template <>
Result<std::uint64_t> Row::try_get<std::uint64_t>(int column) const {
  return read_integer<std::uint64_t>(stmt_, column, "u64");
}

template <>
Result<std::int32_t> Row::try_get<std::int32_t>(int column) const {
  return read_integer<std::int32_t>(stmt_, column, "i32");
}

template <>
Result<std::uint32_t> Row::try_get<std::uint32_t>(int column) const {
  return read_integer<std::uint32_t>(stmt_, column, "u32");
}

template <>
Result<double> Row::try_get<double>(int column) const {
  QV_TRY_STATUS(check_column(stmt_, column, {SQLITE_FLOAT, SQLITE_INTEGER}, "real"));
  // An INTEGER is converted here: 3 reads as 3.0, and magnitudes above 2^53 may be rounded.
  return sqlite3_column_double(stmt_, column);
}

template <>
Result<float> Row::try_get<float>(int column) const {
  // Goes through the double read, so a failure names "real" as the expected type; the loss of
  // precision in the cast is not reported.
  QV_TRY(double value, try_get<double>(column));
  return static_cast<float>(value);
}

template <>
Result<bool> Row::try_get<bool>(int column) const {
  QV_TRY_STATUS(check_column(stmt_, column, {SQLITE_INTEGER}, "boolean (integer)"));
  return sqlite3_column_int64(stmt_, column) != 0;
}

// ---- Statement --------------------------------------------------------------

void Statement::Finalizer::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

Result<Statement> Statement::prepare(Connection& conn, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  // Takes ownership before the checks, so every failing return below finalises whatever was
  // prepared.
  Statement stmt(conn.handle(), raw);
  if (rc != SQLITE_OK) return fail(conn.error_message());
  // SQLite reports success with a null statement when the text is empty or holds only comments.
  if (raw == nullptr) return fail("no SQL statement given");
  // `tail` points into the caller's `sql` buffer, just past the first statement, so the distance
  // to the buffer's end is the length left over.
  const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (!only_blank_or_comment(rest)) return fail("more than one SQL statement given to one prepared statement");
  return stmt;
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_.get()); }

// The statement must be rewound first: SQLite refuses to bind while a run is in progress.
Status Statement::bind(int index, const SqlValue& value) {
  sqlite3_stmt* stmt = stmt_.get();
  int rc = SQLITE_OK;
  const auto& storage = value.storage();
  if (std::holds_alternative<std::monostate>(storage)) {
    rc = sqlite3_bind_null(stmt, index);
  } else if (const auto* integer = std::get_if<std::int64_t>(&storage)) {
    rc = sqlite3_bind_int64(stmt, index, *integer);
  } else if (const auto* real = std::get_if<double>(&storage)) {
    rc = sqlite3_bind_double(stmt, index, *real);
  } else if (const auto* text = std::get_if<std::string>(&storage)) {
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, since `value` is often a
    // temporary of the caller's braced list and is gone before the statement is stepped.
    rc = sqlite3_bind_text64(stmt, index, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else {
    // TooLarge is the one alternative left. It carries unsigned values above 9223372036854775807,
    // which a signed column could only hold as a negative number.
    const auto& big = std::get<SqlValue::TooLarge>(storage);
    return fail("parameter " + std::to_string(index) + " is too large for the catalogue: " +
                std::to_string(big.value));
  }
  if (rc != SQLITE_OK) return fail(db_error_message(db_));
  return {};
}

Status Statement::bind_all(Params values) {
  const int expected = parameter_count();
  // Checked up front because SQLite treats an unbound parameter as null and would run the
  // statement without complaint.
  if (static_cast<std::size_t>(expected) != values.size()) {
    return fail("wrong number of parameters: the statement takes " + std::to_string(expected) + ", " +
                std::to_string(values.size()) + " given");
  }
  // Bindings survive a reset, so without this a bind that fails midway would leave values of the
  // previous run in the later parameters.
  sqlite3_clear_bindings(stmt_.get());
  int index = 1;
  for (const auto& value : values) {
    QV_TRY_STATUS(bind(index++, value));
  }
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(db_error_message(db_));
}

Status Statement::run_to_end() {
  for (;;) {
    QV_TRY(bool has_row, step());
    if (!has_row) return {};
  }
}

Status Statement::run(Params values) {
  QV_TRY_STATUS(bind_all(values));
  // The result, with its message already copied as text, is held while the statement is rewound,
  // so a failed run also leaves it ready for the next bind.
  Status done = run_to_end();
  reset();
  return done;
}

void Statement::reset() {
  // sqlite3_reset repeats the last step's error code; the step already
  // reported it, so only the rewind matters here.
  sqlite3_reset(stmt_.get());
}

}  // namespace qv::catalogue
