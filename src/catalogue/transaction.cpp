// Deferred transactions; see transaction.h.
#include "catalogue/transaction.h"

#include "catalogue/query.h"

namespace qv::catalogue {

Result<Transaction> Transaction::begin(Connection& conn) {
  QV_TRY_STATUS(execute_batch(conn, "BEGIN DEFERRED"));
  return Transaction(&conn);
}

Result<Transaction> Transaction::begin_write(Connection& conn) {
  QV_TRY_STATUS(execute_batch(conn, "BEGIN IMMEDIATE"));
  return Transaction(&conn);
}

Status Transaction::commit() {
  if (conn_ == nullptr) return fail("transaction already finished");
  Status committed = execute_batch(*conn_, "COMMIT");
  if (committed.ok()) {
    conn_ = nullptr;
    return committed;
  }
  rollback();
  return committed;
}

void Transaction::rollback() {
  if (conn_ == nullptr) return;
  Connection* conn = std::exchange(conn_, nullptr);
  // A failed statement may already have ended the transaction (SQLite rolls
  // back on some errors by itself); only roll back what is still open.
  if (conn->in_transaction()) (void)execute_batch(*conn, "ROLLBACK");
}

}  // namespace qv::catalogue
