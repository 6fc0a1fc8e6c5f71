// The scope of a statement that writes many items (DELETE, multi-row
// INSERT, the re-put UPDATE, the edge statements, MATCH ... INSERT) and of
// COMMIT around its whole queue. It remembers the bulk and deferred-upkeep
// flags as it found them and switches on what it needs; its end puts the
// remembered values back, also when an error or a fatal failure leaves it
// early. Only a section that switched bulk mode on syncs the log at its
// end, and only one that switched deferral on runs the deferred index
// work: a section inside COMMIT leaves both to COMMIT's own end, and one
// inside a statement's log group (lib/statement_log.h) leaves the sync to
// the group's end.
#pragma once

namespace quendal {

class Database;

class BulkSection {
 public:
  BulkSection(Database& db, bool defer_upkeep);
  BulkSection(const BulkSection&) = delete;
  BulkSection& operator=(const BulkSection&) = delete;
  // Puts the flags back when finish was not reached.
  ~BulkSection();

  // Restores the flags, then syncs the log and runs the deferred index
  // work where this section switched them on.
  // Requires: not finished yet.
  void finish();

 private:
  void restore();

  Database& db_;
  bool was_bulk_;
  bool was_deferring_;
  bool open_ = true;
};

}  // namespace quendal
