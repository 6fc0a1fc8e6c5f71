// The log scope of one statement run on its own (not queued, not inside
// COMMIT): whatever the statement logs comes back whole after a crash, or
// not at all. A statement that logs two entries or more writes them between
// TxnBegin and TxnEnd, the frames COMMIT writes, so replay applies them
// only once TxnEnd is read; one that logs a single entry writes it alone,
// as before. Which of the two a statement is shows only when its second
// entry comes, so the first frame is held back in the writer's pending
// bytes until then, and TxnBegin goes in front of it.
//
// While the scope is open the database is in bulk mode: no entry is synced
// on its own and no compaction starts between two entries of the group.
// `finish` ends the group and syncs the log once. A scope left by an
// exception ends the group too while the database can still write, so that
// the log keeps what memory holds; after a storage failure it leaves the
// group open, and the next open drops it with its notice.
//
// Inside COMMIT (or a scope already open) the scope does nothing: COMMIT's
// own group holds the statement's entries, and a TxnBegin there would make
// replay drop the group already open.
#pragma once

namespace quendal {

class Database;

class StatementLog {
 public:
  explicit StatementLog(Database& db);
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;
  ~StatementLog();

  // Ends the group, puts bulk mode back, syncs the log (unless an outer
  // bulk scope will) and runs the after-write hook.
  // Requires: not finished yet.
  void finish();

 private:
  Database& db_;
  bool owns_group_;
  bool was_bulk_;
  bool open_ = true;
};

}  // namespace quendal
