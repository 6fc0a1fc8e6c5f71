// The batch scope; see write_batch.h.
#include "lib/write_batch.h"

#include <cassert>

#include "lib/database.h"

namespace quendal {

WriteBatch::WriteBatch(Database& db, unsigned options)
    : db_(db), was_bulk_(db.bulk), was_holding_(db.hold_wal_frames) {
  db_.bulk = true;
  db_.hold_wal_frames = true;
  if ((options & kDeferIndexUpkeep) && !db_.defer_upkeep) {
    db_.defer_upkeep = true;
    defers_ = true;
  }
  // A batch inside a batch keeps the outer clock.
  if ((options & kBatchClock) && !db_.batch_now_ms) {
    db_.batch_now_ms = db_.put_time_ms();
    owns_clock_ = true;
  }
}

WriteBatch::~WriteBatch() {
  if (!open_) return;
  restore();
  try {
    if (!was_holding_) db_.release_held_wal();
    if (defers_) db_.flush_deferred_index_work();
  } catch (...) {
    // A failure is already unwinding; the database is marked failed.
  }
  if (defers_) db_.defer_upkeep = false;
}

void WriteBatch::restore() {
  if (owns_clock_) db_.batch_now_ms.reset();
  owns_clock_ = false;
  db_.bulk = was_bulk_;
  db_.hold_wal_frames = was_holding_;
  // Deferral is switched off by flush_deferred_index_work, which the end
  // of the batch runs when this batch switched it on.
  open_ = false;
}

void WriteBatch::finish() {
  assert(open_);  // Requires: not finished yet.
  restore();
  if (!was_holding_) db_.release_held_wal();
  if (!was_bulk_) db_.sync_wal();
  if (defers_) db_.flush_deferred_index_work();
  db_.after_write();
}

}  // namespace quendal
