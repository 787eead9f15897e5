// Prepared statements, bound values and typed row reads: the reading layer
// every catalogue query goes through (query.h wraps it for the common shapes).
//
// Reads never coerce between storage types. The one widening allowed is an
// INTEGER read as a floating-point value (a REAL column may hand back a whole
// number computed by an expression). Texts of the reading layer's own failures:
//
//   | condition                         | text                                                        |
//   |-----------------------------------|-------------------------------------------------------------|
//   | wrong storage type                | "invalid column type: column {i} `{name}` holds {t}, expected {e}" |
//   | null where a value is required    | same, with {t} = "null"                                     |
//   | integer out of the target's range | "integer out of range: column {i} `{name}` holds {v}, expected {e}" |
//   | column index past the row         | "invalid column index {i}: the row has {n} columns"         |
//   | wrong number of parameters        | "wrong number of parameters: the statement takes {n}, {m} given" |
//   | unsigned parameter above i64 max  | "parameter {i} is too large for the catalogue: {v}"          |
//   | single-row read without a row     | kNoRowMessage ("query returned no rows")                    |
//
// Every other failure is SQLite's own message (db_error_message).
//
// Thread rule: like its Connection, a Statement is used by one thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "catalogue/connection.h"
#include "core/result.h"

struct sqlite3_stmt;

namespace qv::catalogue {

inline constexpr std::string_view kNoRowMessage = "query returned no rows";

// One value to bind: null, a signed 64-bit integer, a double or a text.
// Built implicitly from the C++ value, so call sites read `{path, size, std::nullopt}`.
class SqlValue {
 public:
  struct TooLarge {
    std::uint64_t value;
  };
  using Storage = std::variant<std::monostate, std::int64_t, double, std::string, TooLarge>;

  SqlValue() = default;  // null
  SqlValue(std::nullptr_t) {}
  SqlValue(std::nullopt_t) {}
  SqlValue(std::string text) : storage_(std::move(text)) {}
  SqlValue(std::string_view text) : storage_(std::string(text)) {}
  SqlValue(const char* text) : storage_(std::string(text)) {}
  template <std::integral T>
  SqlValue(T number) {
    if constexpr (std::is_same_v<T, bool>) {
      storage_ = std::int64_t{number ? 1 : 0};
    } else if constexpr (std::is_signed_v<T>) {
      storage_ = static_cast<std::int64_t>(number);
    } else if (static_cast<std::uint64_t>(number) >
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      storage_ = TooLarge{static_cast<std::uint64_t>(number)};
    } else {
      storage_ = static_cast<std::int64_t>(number);
    }
  }
  template <std::floating_point T>
  SqlValue(T number) : storage_(static_cast<double>(number)) {}
  template <typename T>
  SqlValue(const std::optional<T>& maybe) {
    if (maybe) *this = SqlValue(*maybe);
  }

  bool is_null() const { return std::holds_alternative<std::monostate>(storage_); }
  const Storage& storage() const { return storage_; }

 private:
  Storage storage_;
};

// The parameters of one call: a braced list or a vector of SqlValue. A view:
// it must not outlive the expression that made it.
class Params {
 public:
  Params() = default;
  Params(std::initializer_list<SqlValue> values) : list_(values) {}
  Params(const std::vector<SqlValue>& values) : vector_(&values) {}

  const SqlValue* begin() const { return vector_ ? vector_->data() : list_.begin(); }
  const SqlValue* end() const { return begin() + size(); }
  std::size_t size() const { return vector_ ? vector_->size() : list_.size(); }

 private:
  std::initializer_list<SqlValue> list_;
  const std::vector<SqlValue>* vector_ = nullptr;
};

// The current row of a stepped statement. Two ways to read a column:
//   - try_get<T>(i) returns Result<T>;
//   - get<T>(i) returns T and, on failure, records the first failure and
//     returns a default value; status() then holds it. The query helpers of
//     query.h check status() after every mapper call, so a mapper can read
//     columns plainly.
// T is one of std::string, std::int64_t, std::uint64_t, std::int32_t,
// std::uint32_t, double, float, bool (an integer, non-zero = true), or
// std::optional of one of them (null = absent). Columns are 0-based.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int column_count() const;
  bool is_null(int column) const;

  template <typename T>
  Result<T> try_get(int column) const;

  template <typename T>
  T get(int column) {
    auto read = try_get<T>(column);
    if (!read.ok()) {
      if (!failure_) failure_ = read.error();
      return T{};
    }
    return std::move(read).value();
  }

  Status status() const { return failure_ ? Status(fail(*failure_)) : Status(); }

 private:
  std::optional<std::string> failure_;
  sqlite3_stmt* stmt_;
};

// A prepared statement of exactly one SQL statement; finalised on destruction.
class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Fails with SQLite's message, or when `sql` holds no statement or more
  // than one (use execute_batch for scripts).
  static Result<Statement> prepare(Connection& conn, std::string_view sql);

  int parameter_count() const;
  // Binds one value; `index` is 1-based, as in "?1".
  Status bind(int index, const SqlValue& value);
  // Clears the bindings and binds `values` to ?1..?n; fails when n differs
  // from the statement's parameter count.
  Status bind_all(Params values);

  // Runs to the next row: true when a row is ready, false when done.
  Result<bool> step();
  // Steps to the end, ignoring any rows.
  Status run_to_end();
  // Binds `values`, steps to the end ignoring any rows and rewinds, on every
  // path: for a statement kept for many runs.
  Status run(Params values = {});
  // Rewinds for another run; the bindings stay.
  void reset();

  // The current row (valid until the next step or reset).
  Row row() const { return Row(stmt_.get()); }
  sqlite3_stmt* handle() const { return stmt_.get(); }

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const;
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  sqlite3* db_ = nullptr;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// Resets a statement when the scope ends, on every path: for statements
// kept by Connection::cached_statement, whose read snapshot would otherwise
// last until their next use.
class ResetOnExit {
 public:
  explicit ResetOnExit(Statement& stmt) : stmt_(&stmt) {}
  ~ResetOnExit() { stmt_->reset(); }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  Statement* stmt_;
};

// Column reads, one per supported type (defined in statement.cpp).
template <> Result<std::string> Row::try_get<std::string>(int column) const;
template <> Result<std::int64_t> Row::try_get<std::int64_t>(int column) const;
template <> Result<std::uint64_t> Row::try_get<std::uint64_t>(int column) const;
template <> Result<std::int32_t> Row::try_get<std::int32_t>(int column) const;
template <> Result<std::uint32_t> Row::try_get<std::uint32_t>(int column) const;
template <> Result<double> Row::try_get<double>(int column) const;
template <> Result<float> Row::try_get<float>(int column) const;
template <> Result<bool> Row::try_get<bool>(int column) const;

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {
  using inner = T;
};
}  // namespace detail

template <typename T>
Result<T> Row::try_get(int column) const {
  static_assert(detail::IsOptional<T>::value, "unsupported column type");
  using Inner = typename detail::IsOptional<T>::inner;
  if (column >= 0 && column < column_count() && is_null(column)) return T{};
  QV_TRY(Inner value, try_get<Inner>(column));
  return T{std::move(value)};
}

}  // namespace qv::catalogue
