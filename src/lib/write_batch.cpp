// The batch scope; see write_batch.h.
#include "lib/write_batch.h"

#include <cassert>

#include "lib/database.h"

namespace quendal {

WriteBatch::WriteBatch(Database& db, unsigned options) : db_(db) {
  db_.bulk = 1;
  if (options & kDeferIndexUpkeep) {
    db_.defer_upkeep = 1;
    defers_ = true;
  }
  // A batch inside a batch keeps the outer clock.
  if ((options & kBatchClock) && !db_.batch_now_ms) {
    db_.batch_now_ms = db_.put_time_ms();
    owns_clock_ = true;
  }
}

WriteBatch::~WriteBatch() {
  if (open_) restore();
}

void WriteBatch::restore() {
  if (owns_clock_) db_.batch_now_ms.reset();
  owns_clock_ = false;
  db_.bulk = 0;
  open_ = false;
}

void WriteBatch::finish() {
  assert(open_);  // Requires: not finished yet.
  restore();
  db_.sync_wal();
  if (defers_) db_.flush_deferred_index_work();
  db_.after_write();
}

}  // namespace quendal
