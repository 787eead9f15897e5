// The non-template query helpers; see query.h.
#include "catalogue/query.h"

#include <sqlite3.h>

namespace qv::catalogue {

Status execute_batch(Connection& conn, std::string_view sql) {
  // sqlite3_exec needs a terminated text.
  const std::string script(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(conn.handle(), script.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // The connection's text is the same message, with the catalogue named
  // when the failure is about writing the file (db_error_message).
  sqlite3_free(message);
  return fail(conn.error_message());
}

Result<Statement> prepare_bound(Connection& conn, std::string_view sql, Params params) {
  QV_TRY(Statement stmt, Statement::prepare(conn, sql));
  QV_TRY_STATUS(stmt.bind_all(params));
  return stmt;
}

Result<std::uint64_t> execute(Connection& conn, std::string_view sql, Params params) {
  QV_TRY(Statement stmt, prepare_bound(conn, sql, params));
  QV_TRY_STATUS(stmt.run_to_end());
  return conn.changes();
}

Result<std::uint64_t> count_rows(Connection& conn, std::string_view sql) {
  QV_TRY(std::int64_t count, query_value<std::int64_t>(conn, sql));
  return count < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(count);
}

}  // namespace qv::catalogue
