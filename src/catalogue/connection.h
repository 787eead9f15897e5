// Connections to the SQLite catalogue file: the two ways a catalogue
// operation's connection is opened, and the error-text rule they share.
// Every module of the catalogue layer, and the callers in higher layers that
// hand a connection to a catalogue operation, start here.
//
// The shape of every catalogue operation:
//   1. The operation itself takes a `Connection&` first. It runs on whatever
//      connection it is given, so a caller may run several operations on one
//      connection (the search keeps one open for its queries).
//   2. An operation the application calls with the catalogue file's path is a
//      thin overload of the same name that opens the connection the operation
//      needs and calls the first form; nothing else. Where the operation must
//      not open the file at all for some input (an empty list), the overload
//      checks that first.
//   3. An operation whose statements must land together opens its own
//      transaction (in_transaction) on the connection it gets, so its caller
//      cannot forget one; such an operation must not be called inside another
//      transaction. The header says when an operation needs a connection from
//      open_connection (a temporary table in memory) rather than
//      open_plain_connection.
//
// ---------------------------------------------------------------------------
// The catalogue API in one page (headers in src/catalogue/):
//
//   connection.h        Connection (RAII, move-only; keeps statements
//                       prepared by SQL text: cached_statement), open_connection
//                       (configured: busy 5 s, foreign keys on, temp tables in
//                       memory), open_plain_connection (busy 5 s, foreign keys
//                       on, SQLite's default temp storage), configure_connection,
//                       configure_read_connection (a larger page cache for
//                       pooled readers), enable_write_ahead_log, db_error_message.
//   catalogue_writes.h  counts of this process's commits per catalogue file,
//                       and of those that may change what a listing reads
//                       (hooks on every connection open_plain_connection opens).
//   statement.h         SqlValue (null, integer, real, text; built implicitly
//                       from std::string/string_view/const char*, any integer,
//                       bool, float/double, std::nullopt and std::optional<T>),
//                       Params (a braced list or a vector of SqlValue; a view),
//                       Statement (prepare, bind by 1-based index, bind_all,
//                       step, run_to_end, reset), ResetOnExit and Row (typed, non-coercing
//                       reads: try_get<T>(i) -> Result<T>, or get<T>(i) which
//                       records the first failure for the query helpers).
//   query.h             execute (one statement -> changed rows), execute_batch
//                       (a script without parameters), query_rows / query_row /
//                       query_optional_row (mapper over Row&), query_value /
//                       query_optional_value (first column), for_each_row,
//                       count_rows, prepare_bound.
//   transaction.h       Transaction (BEGIN DEFERRED, or IMMEDIATE with
//                       begin_write; rolled back by the destructor unless
//                       commit() succeeded), in_write_transaction(conn, body)
//                       for bodies that write the catalogue and
//                       in_transaction(conn, body) for the rest.
//   schema/migrations.h catalogue_migrations, apply_migrations,
//                       list_applied_migrations, migration_is_applied.
//   startup.h           open_catalogue -> DatabaseStatus (core/records).
//   seed.h              seed_model_catalogue, provider_display_name.
//   settings.h          get_setting, set_setting, insert_default_setting,
//                       load_/save_model_runtime_settings.
//   factory_reset.h     factory_reset_catalogue.
//
// Namespace qv::catalogue. Tests can start a real catalogue in a temporary
// directory with tests/catalogue/catalogue_test_support.h (FreshCatalogue).
//
// Typical use:
//
//   QV_TRY(auto conn, catalogue::open_connection(sqlite_path));
//   QV_TRY(auto names, catalogue::query_rows(conn,
//       "SELECT id, name FROM libraries WHERE status = ?1", {status},
//       [](catalogue::Row& row) { return Library{row.get<std::string>(0),
//                                                row.get<std::string>(1)}; }));
//
// Every value goes in as a bound parameter; SQL text is never built from
// outside input. Errors are SQLite's own message of the failing call, with no
// prefix; the reading layer's own failures (wrong storage type, wrong number
// of parameters, no row) are short English texts listed in statement.h.
// ---------------------------------------------------------------------------
//
// Thread rule: a Connection is opened without SQLite's per-connection mutex
// and belongs to the one thread that opened it, for one operation. Any number
// of connections may be open at once; SQLite's file locking (busy time-out
// 5 s) is the only coordination between them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

struct sqlite3;

namespace qv::catalogue {

class Statement;
class CatalogueWriteWatch;

// Milliseconds a statement waits for a lock held by another connection.
inline constexpr int kBusyTimeoutMs = 5000;

// An open catalogue connection. Closes itself on destruction; move-only.
class Connection {
 public:
  Connection();
  explicit Connection(sqlite3* db);
  ~Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_open() const { return db_ != nullptr; }
  // Requires: is_open().
  sqlite3* handle() const { return db_.get(); }
  // SQLite's message for the last failing call on this connection.
  std::string error_message() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::uint64_t changes() const;
  // True while an explicit transaction is open.
  bool in_transaction() const;

  // A statement kept prepared for the connection's life, found by its SQL
  // text: for statements run on every call on a long-lived connection (the
  // keyword search on a pooled connection), where preparing would cost as
  // much as a short run. Prepared on first use (nothing is kept when that
  // fails: SQLite's message, or statement.h's texts); returned reset with its
  // bindings cleared. The pointer stays valid while the connection lives.
  // The caller resets it when done (ResetOnExit, statement.h), so no read
  // snapshot outlives its use. Requires: is_open().
  Result<Statement*> cached_statement(std::string_view sql);
  // Resets every kept statement; the pool calls it before a connection
  // goes back (read_connection_pool.h).
  void reset_cached_statements();

  // Whether the close first lets SQLite refresh the statistics of the tables
  // this connection used (PRAGMA optimize, bounded sampling, never waiting
  // for another writer). On for the connections open_plain_connection opens;
  // configure_read_connection turns it off, as kept readers must not write.
  void set_optimize_on_close(bool on) { optimize_on_close_ = on; }

  // Counts this connection's commits for the listings' positions
  // (catalogue_writes.h); open_plain_connection does it for every
  // connection it opens. Requires: is_open().
  void watch_writes();

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  struct StatementCache;
  // The statistics refresh of set_optimize_on_close, when it is on.
  void optimize_before_close();
  // Declared before db_: outlives the handle whose hooks point at it.
  std::shared_ptr<CatalogueWriteWatch> write_watch_;
  std::unique_ptr<sqlite3, Closer> db_;
  // Declared after db_: finalised before the close.
  std::unique_ptr<StatementCache> statements_;
  bool optimize_on_close_ = false;
};

// A configured connection: open_plain_connection, then configure_connection.
// The file is created when missing. Returns SQLite's message on failure.
Result<Connection> open_connection(const std::filesystem::path& catalogue_path);

// A plain connection: read-write, created when missing, URI names accepted,
// no connection mutex, busy time-out 5,000 ms, foreign keys enforced,
// SQLite's default temporary storage (files), and statistics refreshed when
// it closes (Connection::set_optimize_on_close).
Result<Connection> open_plain_connection(const std::filesystem::path& catalogue_path);

// Busy time-out 5 s, then "PRAGMA foreign_keys = ON; PRAGMA temp_store = MEMORY;".
Status configure_connection(Connection& conn);

// Page cache of a connection kept open for many searches, in KiB. SQLite's
// default (2,000 KiB) holds less than one keyword page touches at 100,000
// assets (the index rows' stored ids, the assets, their locations and
// thumbnails), so every search read most pages again from the file through a
// system call each. Pages are allocated only as they are read.
inline constexpr int kReadConnectionCacheKib = 32768;

// Gives a connection that is kept open for reads (the read connection pools)
// a page cache of kReadConnectionCacheKib, and no statistics refresh at its
// close. Returns SQLite's message on failure.
Status configure_read_connection(Connection& conn);

// "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;" (the journal mode
// persists in the file; the synchronous level is this connection's only).
Status enable_write_ahead_log(Connection& conn);

// The size the write-ahead log is cut back to once a checkpoint has copied
// it into the catalogue. Without a limit the log file keeps the size of the
// longest write transaction ever made (a first scan of a large library left
// 80 MB behind), and every reader's look-ups walk its index.
inline constexpr std::int64_t kWalSizeLimitBytes = 8 * 1024 * 1024;

// Rows sampled per index when statistics are refreshed (PRAGMA
// analysis_limit): enough for the planner, milliseconds at any size.
inline constexpr int kCloseAnalysisLimit = 1000;

// The rows a write must have covered before its end takes statistics. Taken
// from a catalogue of a few rows, they say that a pass over a table costs
// less than any index, and plans made with them grow with the square of the
// library as it fills (a one-file library scanned first made the next
// library's scan do so). A thousand rows put every index search far ahead
// of a pass.
inline constexpr std::uint64_t kStatisticsMinRows = 1000;

// For the end of a long write (a library scan) that covered `rows` rows
// (files, for a scan): copies the log into the catalogue as far as readers
// allow without waiting for them, and, when the write covered at least
// kStatisticsMinRows rows, lets SQLite refresh the table statistics that the
// written tables outgrew or never had (bounded sampling, so it costs
// milliseconds). Returns SQLite's message on failure; callers may ignore it,
// nothing depends on it but speed.
Status settle_after_long_write(Connection& conn, std::uint64_t rows);

// Statistics that say the assets, their locations or the keyword-index map
// hold fewer rows than this describe a catalogue of a handful of files: such
// are what older builds took at the end of every scan, however small. SQLite
// judges a pass over a table cheaper than its index at a few rows, also for
// the statements of the triggers the scan's writes fire, which no INDEXED BY
// can pin (SQLite refuses it there). Sampled statistics of a catalogue past
// kStatisticsMinRows read lower than its rows, so the bar is well below it.
inline constexpr std::uint64_t kFewRowsStatistics = 100;

// Drops every table statistic when those of the assets, their locations or
// the keyword-index map count fewer than kFewRowsStatistics rows, so that
// SQLite plans as on a new catalogue until a long write takes statistics
// again (settle_after_long_write). Nothing when there are none or they
// describe more rows. Takes the write lock when it drops them; for the start
// of a library's scan. Returns SQLite's message on failure.
Status drop_statistics_of_few_rows(Connection& conn);

// SQLite's own text for the last failure on `db`, e.g. "database is locked"
// or "FOREIGN KEY constraint failed". Never empty.
//
// A failure to open or write the file ("unable to open database file",
// "attempt to write a readonly database") because the catalogue's folder or
// the file itself is read-only also names the file and says which.
std::string db_error_message(sqlite3* db);

}  // namespace qv::catalogue
