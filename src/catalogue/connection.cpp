// Opening and configuring catalogue connections; see connection.h.
#include "catalogue/connection.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <unordered_map>

#include "catalogue/catalogue_writes.h"
#include "catalogue/lock_waits.h"
#include "catalogue/query.h"
#include "catalogue/statement.h"

namespace qv::catalogue {

void Connection::Closer::operator()(sqlite3* db) const {
  // A close deferred by a statement left open rolls back later: the hooks
  // go now, with the state they point at.
  unwatch_catalogue_writes(db);
  // close_v2 defers the close until any forgotten statement is finalised,
  // so a leak never turns into SQLITE_BUSY here.
  sqlite3_close_v2(db);
}

struct Connection::StatementCache {
  std::unordered_map<std::string, Statement> by_sql;
};

Connection::Connection() = default;
Connection::Connection(sqlite3* db) : db_(db) {}

Connection::~Connection() { optimize_before_close(); }

void Connection::watch_writes() { write_watch_ = watch_catalogue_writes(db_.get()); }

Connection::Connection(Connection&&) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    optimize_before_close();
    statements_ = std::move(other.statements_);
    db_ = std::move(other.db_);
    write_watch_ = std::move(other.write_watch_);
    optimize_on_close_ = other.optimize_on_close_;
  }
  return *this;
}

void Connection::optimize_before_close() {
  if (!db_ || !optimize_on_close_) return;
  statements_.reset();
  // A transaction left open by a failure is rolled back by the close; the
  // statistics wait for another connection then.
  if (sqlite3_get_autocommit(db_.get()) == 0) return;
  // Statistics keep the planner's choices sound as a library grows; only
  // tables this connection used and that outgrew their statistics are
  // sampled, at most kCloseAnalysisLimit rows per index. Another
  // writer holding the catalogue makes it skip at once rather than wait the
  // busy time-out: the next close will do it.
  //
  // Only statistics that exist are refreshed. Made from a catalogue of a few
  // rows (every catalogue starts so), they would tell the planner that
  // scanning a table is cheaper than its index, a plan that grows with the
  // square of the library until the next refresh; the first statistics come
  // from the end of the first write of kStatisticsMinRows rows or more
  // (settle_after_long_write).
  sqlite3_busy_timeout(db_.get(), 0);
  sqlite3_stmt* probe = nullptr;
  bool has_statistics = false;
  if (sqlite3_prepare_v2(db_.get(), "SELECT 1 FROM sqlite_master WHERE name = 'sqlite_stat1'", -1, &probe,
                         nullptr) == SQLITE_OK) {
    has_statistics = sqlite3_step(probe) == SQLITE_ROW;
  }
  sqlite3_finalize(probe);
  if (!has_statistics) return;
  const std::string refresh = "PRAGMA analysis_limit = " + std::to_string(kCloseAnalysisLimit) + "; PRAGMA optimize;";
  (void)sqlite3_exec(db_.get(), refresh.c_str(), nullptr, nullptr, nullptr);
}

Result<Statement*> Connection::cached_statement(std::string_view sql) {
  if (!statements_) statements_ = std::make_unique<StatementCache>();
  auto found = statements_->by_sql.find(std::string(sql));
  if (found == statements_->by_sql.end()) {
    QV_TRY(Statement prepared, Statement::prepare(*this, sql));
    found = statements_->by_sql.emplace(std::string(sql), std::move(prepared)).first;
  }
  found->second.reset();
  sqlite3_clear_bindings(found->second.handle());
  return &found->second;
}

void Connection::reset_cached_statements() {
  if (!statements_) return;
  for (auto& [sql, statement] : statements_->by_sql) statement.reset();
}

std::string Connection::error_message() const { return db_error_message(db_.get()); }

std::uint64_t Connection::changes() const {
  return static_cast<std::uint64_t>(sqlite3_changes64(db_.get()));
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

namespace {

// True when the process may not write at `path` because of its permissions
// or a read-only file system.
bool write_refused(const std::filesystem::path& path) {
  return ::access(path.c_str(), W_OK) != 0 && (errno == EACCES || errno == EPERM || errno == EROFS);
}

// SQLite says "unable to open database file" or "attempt to write a
// readonly database" and names nothing; when what it could not write is the
// catalogue or its folder (the journal and log go beside it) and that is
// read-only, the text says so.
std::string with_file_named(std::string message, int code, const std::filesystem::path& file) {
  if ((code & 0xff) != SQLITE_CANTOPEN && (code & 0xff) != SQLITE_READONLY) return message;
  if (file.empty()) return message;
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  const std::string named = message + " (catalogue " + file.string() + ")";
  if (::access(folder.c_str(), F_OK) == 0 && write_refused(folder)) {
    return named + ": its folder " + folder.string() + " is read-only";
  }
  if (::access(file.c_str(), F_OK) == 0 && write_refused(file)) return named + ": the file is read-only";
  return message;
}

std::string db_error_message(sqlite3* db, const std::filesystem::path& file) {
  if (db == nullptr) return sqlite3_errstr(SQLITE_NOMEM);
  const char* message = sqlite3_errmsg(db);
  std::string text = message != nullptr ? std::string(message) : std::string(sqlite3_errstr(sqlite3_errcode(db)));
  return with_file_named(std::move(text), sqlite3_extended_errcode(db), file);
}

}  // namespace

std::string db_error_message(sqlite3* db) {
  const char* file = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
  return db_error_message(db, file != nullptr ? std::filesystem::path(file) : std::filesystem::path());
}

Result<Connection> open_plain_connection(const std::filesystem::path& catalogue_path) {
  // Before the first open, so every connection's lock waits are counted.
  (void)count_lock_waits();
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(catalogue_path.c_str(), &raw, flags, nullptr);
  Connection conn(raw);  // owns the handle even when the open failed
  if (rc != SQLITE_OK) return fail(db_error_message(raw, catalogue_path));
  if (sqlite3_busy_timeout(conn.handle(), kBusyTimeoutMs) != SQLITE_OK) return fail(conn.error_message());
  // Debian builds SQLite with foreign-key enforcement off by default, while
  // every catalogue rule relies on it: turn it on here for plain connections
  // too. The db_config switch leaves temporary storage at the build default.
  int enforced = 0;
  if (sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enforced) != SQLITE_OK) {
    return fail(conn.error_message());
  }
  if (enforced != 1) return fail("foreign key enforcement could not be enabled");
  const std::string limit = "PRAGMA journal_size_limit = " + std::to_string(kWalSizeLimitBytes);
  if (sqlite3_exec(conn.handle(), limit.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(conn.error_message());
  }
  conn.set_optimize_on_close(true);
  conn.watch_writes();
  return conn;
}

Status configure_connection(Connection& conn) {
  if (sqlite3_busy_timeout(conn.handle(), kBusyTimeoutMs) != SQLITE_OK) return fail(conn.error_message());
  return execute_batch(conn, "PRAGMA foreign_keys = ON; PRAGMA temp_store = MEMORY;");
}

Status configure_read_connection(Connection& conn) {
  conn.set_optimize_on_close(false);
  return execute_batch(conn, "PRAGMA cache_size = -" + std::to_string(kReadConnectionCacheKib) + ";");
}

Result<Connection> open_connection(const std::filesystem::path& catalogue_path) {
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  QV_TRY_STATUS(configure_connection(conn));
  return conn;
}

Status settle_after_long_write(Connection& conn, std::uint64_t rows) {
  std::string script = "PRAGMA wal_checkpoint(PASSIVE);";
  if (rows >= kStatisticsMinRows) {
    script += " PRAGMA analysis_limit = " + std::to_string(kCloseAnalysisLimit) + "; PRAGMA optimize;";
  }
  return execute_batch(conn, script);
}

Status drop_statistics_of_few_rows(Connection& conn) {
  QV_TRY(auto present, count_rows(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_stat1'"));
  if (present == 0) return {};
  // A statistic's text starts with the rows it counted.
  QV_TRY(auto few, count_rows(conn,
      "SELECT COUNT(*) FROM sqlite_stat1 WHERE tbl IN ('assets', 'asset_locations', 'asset_search_rowids')"
      " AND CAST(stat AS INTEGER) < " + std::to_string(kFewRowsStatistics)));
  if (few == 0) return {};
  // Dropped rather than emptied: an empty table would still count as
  // statistics to refresh for every connection's close. Emptied and read
  // back first, as a connection keeps the statistics it read until it reads
  // them again, which dropping the table does not make it do (other
  // connections read the schema again at their next statement).
  return execute_batch(conn, "DELETE FROM sqlite_stat1; ANALYZE sqlite_schema; DROP TABLE sqlite_stat1;");
}

Status enable_write_ahead_log(Connection& conn) {
  return execute_batch(conn, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
}

}  // namespace qv::catalogue
