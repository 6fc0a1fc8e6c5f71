// BEGIN, COMMIT and ROLLBACK, and the queue of an open transaction.
//
// Between BEGIN and COMMIT the statements of kinds 0 to 15 are queued
// unexamined. COMMIT runs the queue in order inside one bulk section,
// framed in the log by TxnBegin and TxnEnd, and syncs once after TxnEnd.
// There is no undo: COMMIT stops at the first failing statement, keeps
// what ran before it (and what the failing one wrote), still writes
// TxnEnd, and returns that statement's own error. Replay applies the same
// group, or none of it when a crash cut it before TxnEnd.
#include <limits>
#include <optional>
#include <vector>

#include "lib/bulk_section.h"
#include "lib/database.h"
#include "statements/statement_arms.h"

namespace quendal {

struct TxnQueue {
  std::vector<sql::Statement> statements;
};

void TxnQueueDeleter::operator()(TxnQueue* queue) const { delete queue; }

namespace executor {

namespace {

sql::ParseError transaction_error(const char* text) { return sql::TransactionError{text}; }

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// txn_depth stays above 0 while COMMIT runs its queue, also when a fatal
// failure leaves early.
class DepthScope {
 public:
  explicit DepthScope(Database& db) : db_(db) { db_.enter_commit(); }
  ~DepthScope() { db_.leave_commit(); }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;

 private:
  Database& db_;
};

// Runs the queue in order; the sum of the counts, or the first error.
Rows run_queue(Database& db, std::vector<sql::Statement>& statements) {
  DepthScope depth(db);
  uint64_t sum = 0;
  for (sql::Statement& statement : statements) {
    QD_ASSIGN_OR_RETURN(uint64_t rows, execute_statement(db, std::move(statement)));
    sum = saturating_add(sum, rows);
  }
  return sum;
}

}  // namespace

bool transaction_open(const Database& db) { return db.txn_queue() != nullptr; }

void queue_statement(Database& db, sql::Statement&& statement) {
  db.txn_queue()->statements.push_back(std::move(statement));
}

Rows run_begin(Database& db, sql::stmt::Begin&&) {
  if (db.txn_queue()) return transaction_error("BEGIN inside an active transaction (nested BEGIN not supported)");
  db.set_txn_queue(std::unique_ptr<TxnQueue, TxnQueueDeleter>(new TxnQueue));
  return uint64_t{0};
}

Rows run_commit(Database& db, sql::stmt::Commit&&) {
  std::unique_ptr<TxnQueue, TxnQueueDeleter> queue = db.take_txn_queue();
  if (!queue) return transaction_error("COMMIT without an active transaction");
  BulkSection section(db, true);
  if (Status begun = db.wal_append(WalTxnBegin{}); !begun.ok()) {
    section.finish();
    return json_error_to_invalid_value(begun.error());
  }
  Rows result = run_queue(db, queue->statements);
  // TxnEnd is a fixed nine bytes: it cannot be refused.
  (void)db.wal_append(WalTxnEnd{});
  section.finish();
  return result;
}

Rows run_rollback(Database& db, sql::stmt::Rollback&&) {
  std::unique_ptr<TxnQueue, TxnQueueDeleter> queue = db.take_txn_queue();
  if (!queue) return transaction_error("ROLLBACK without an active transaction");
  return uint64_t{0};
}

}  // namespace executor
}  // namespace quendal
