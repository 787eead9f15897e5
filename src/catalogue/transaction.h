// Transactions with rollback on every way out but a successful commit. Every
// catalogue operation that writes more than one statement as a unit uses
// this; none nests transactions or uses savepoints.
#pragma once

#include <type_traits>
#include <utility>

#include "catalogue/connection.h"
#include "core/result.h"

namespace qv::catalogue {

// An open "BEGIN DEFERRED" transaction. The write lock is taken at the first
// write. Unless commit() succeeded, the destructor issues "ROLLBACK" when the
// connection is still inside a transaction and ignores a failing rollback.
class Transaction {
 public:
  // Requires: `conn` is not inside a transaction and outlives the result.
  static Result<Transaction> begin(Connection& conn);
  // "BEGIN IMMEDIATE": the write lock is taken now, waiting out other writers
  // like any write. For a transaction that reads before it writes while other
  // connections write: a deferred one that read first cannot wait for the
  // lock (its snapshot would be stale) and fails with "database is locked"
  // as soon as another connection commits in between.
  static Result<Transaction> begin_write(Connection& conn);

  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  // "COMMIT"; a failed commit rolls back and returns SQLite's message.
  Status commit();

  // Rolls back now (no-op when already finished).
  void rollback();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;  // null once committed or rolled back
};

namespace detail {
template <typename Body>
auto run_and_commit(Result<Transaction> opened, Body& body) -> std::invoke_result_t<Body&> {
  QV_TRY(Transaction tx, std::move(opened));
  auto outcome = body();
  if (!outcome.ok()) return outcome;  // the destructor rolls back
  QV_TRY_STATUS(tx.commit());
  return outcome;
}
}  // namespace detail

// Runs `body()` (returning Status or Result<T>) inside a deferred transaction
// and commits; any failure rolls back and is returned as the first failure's
// text. For a body that writes only to this connection's temporary tables, so
// it never waits for, or holds up, the catalogue's writers.
template <typename Body>
auto in_transaction(Connection& conn, Body body) -> std::invoke_result_t<Body&> {
  return detail::run_and_commit(Transaction::begin(conn), body);
}

// As in_transaction, in a write transaction (Transaction::begin_write): for
// every body that writes the catalogue, so a read before its first write can
// never make it fail when another connection commits in between.
template <typename Body>
auto in_write_transaction(Connection& conn, Body body) -> std::invoke_result_t<Body&> {
  return detail::run_and_commit(Transaction::begin_write(conn), body);
}

}  // namespace qv::catalogue
