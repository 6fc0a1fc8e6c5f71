// The log scope of one statement; see statement_log.h.
#include "lib/statement_log.h"

#include <cassert>

#include "lib/database.h"

namespace quendal {

StatementLog::StatementLog(Database& db)
    : db_(db), owns_group_(db.begin_statement_group()), was_bulk_(db.bulk) {
  if (owns_group_) db_.bulk = true;
}

StatementLog::~StatementLog() {
  if (!open_ || !owns_group_) return;
  try {
    db_.end_statement_group();
  } catch (...) {
    // A failure is already unwinding; the database is marked failed.
  }
  db_.bulk = was_bulk_;
}

void StatementLog::finish() {
  assert(open_);  // Requires: not finished yet.
  open_ = false;
  if (!owns_group_) return;
  db_.bulk = was_bulk_;
  db_.end_statement_group();
  if (was_bulk_) return;
  db_.sync_wal();
  db_.after_write();
}

}  // namespace quendal
