// Query helpers over Statement for the shapes every catalogue operation uses:
// run one statement, run a script, map rows to records, read one value.
//
// Mappers take `Row&` and return either a record T or Result<T>; a read that
// failed inside the mapper (Row::get) ends the query with that failure's text.
// Every helper prepares its statement afresh, binds `params` to ?1..?n (the
// count must match) and finalises the statement before it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "catalogue/connection.h"
#include "catalogue/statement.h"
#include "core/result.h"

namespace qv::catalogue {

// Runs a script of statements without parameters (sqlite3_exec), in order; the
// first failing statement ends it with SQLite's message, the ones before stay.
Status execute_batch(Connection& conn, std::string_view sql);

// Runs one statement to its end; returns the number of rows it changed.
Result<std::uint64_t> execute(Connection& conn, std::string_view sql, Params params = {});

// Runs a one-value query without parameters and returns its first row's
// integer, a negative value as 0. No row, a non-integer value, or a query
// with parameters is a failure.
Result<std::uint64_t> count_rows(Connection& conn, std::string_view sql);

// Prepares `sql` and binds `params`.
Result<Statement> prepare_bound(Connection& conn, std::string_view sql, Params params);

namespace detail {
template <typename T>
struct UnwrapResult {
  using type = T;
};
template <typename T>
struct UnwrapResult<Result<T>> {
  using type = T;
};
template <typename Mapper>
using MappedType = typename UnwrapResult<std::decay_t<std::invoke_result_t<Mapper&, Row&>>>::type;

// Calls the mapper on the statement's current row and folds a failed read
// into the result.
template <typename Mapper>
Result<MappedType<Mapper>> map_row(Statement& stmt, Mapper& mapper) {
  Row row = stmt.row();
  auto mapped = mapper(row);
  QV_TRY_STATUS(row.status());
  return mapped;
}

// Calls `fn` on a row; `fn` may return void or a Status.
template <typename Fn>
Status visit_row(Fn& fn, Row& row) {
  if constexpr (std::is_void_v<std::invoke_result_t<Fn&, Row&>>) {
    fn(row);
    return row.status();
  } else {
    Status status = fn(row);
    QV_TRY_STATUS(row.status());
    return status;
  }
}
}  // namespace detail

// Every row, mapped in order.
template <typename Mapper>
Result<std::vector<detail::MappedType<Mapper>>> query_rows(Connection& conn, std::string_view sql,
                                                           Params params, Mapper mapper) {
  QV_TRY(Statement stmt, prepare_bound(conn, sql, params));
  std::vector<detail::MappedType<Mapper>> rows;
  for (;;) {
    QV_TRY(bool has_row, stmt.step());
    if (!has_row) return rows;
    QV_TRY(auto mapped, detail::map_row(stmt, mapper));
    rows.push_back(std::move(mapped));
  }
}

// The first row, mapped; absent when the query yields no row.
template <typename Mapper>
Result<std::optional<detail::MappedType<Mapper>>> query_optional_row(Connection& conn, std::string_view sql,
                                                                     Params params, Mapper mapper) {
  QV_TRY(Statement stmt, prepare_bound(conn, sql, params));
  QV_TRY(bool has_row, stmt.step());
  if (!has_row) return std::optional<detail::MappedType<Mapper>>();
  QV_TRY(auto mapped, detail::map_row(stmt, mapper));
  return std::optional<detail::MappedType<Mapper>>(std::move(mapped));
}

// The first row, mapped; a query without rows fails with kNoRowMessage.
template <typename Mapper>
Result<detail::MappedType<Mapper>> query_row(Connection& conn, std::string_view sql, Params params,
                                             Mapper mapper) {
  QV_TRY(auto maybe, query_optional_row(conn, sql, params, std::move(mapper)));
  if (!maybe) return fail(std::string(kNoRowMessage));
  return std::move(*maybe);
}

// The first column of the first row, read as T; absent when there is no row.
template <typename T>
Result<std::optional<T>> query_optional_value(Connection& conn, std::string_view sql, Params params = {}) {
  return query_optional_row(conn, sql, params, [](Row& row) { return row.try_get<T>(0); });
}

// The first column of the first row, read as T; no row fails with kNoRowMessage.
template <typename T>
Result<T> query_value(Connection& conn, std::string_view sql, Params params = {}) {
  return query_row(conn, sql, params, [](Row& row) { return row.try_get<T>(0); });
}

// Calls `fn(Row&)` for every row in order; `fn` returns void or a Status, and
// the first failure (of a step, a read or `fn`) ends the walk with its text.
template <typename Fn>
Status for_each_row(Connection& conn, std::string_view sql, Params params, Fn fn) {
  QV_TRY(Statement stmt, prepare_bound(conn, sql, params));
  for (;;) {
    QV_TRY(bool has_row, stmt.step());
    if (!has_row) return {};
    Row row = stmt.row();
    QV_TRY_STATUS(detail::visit_row(fn, row));
  }
}

}  // namespace qv::catalogue
