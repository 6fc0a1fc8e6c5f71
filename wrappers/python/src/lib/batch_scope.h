// The state of one batch call (put_many, link_many): bulk mode and
// deferred index upkeep on, the call's frames held back and handed to the
// system together, and the batch clock set unless the caller had set it.
// end_batch undoes all of it on the normal path; the destructor does so on
// every other exit, fatal failures included, so that later single writes
// neither skip their flush to disk nor reuse the batch's time.
#pragma once

#include "lib/database.h"

namespace quendal::py {

class BatchScope {
 public:
  BatchScope(Database& db, bool with_clock) : db_(db) {
    db_.bulk = 1;
    db_.defer_upkeep = 1;
    db_.hold_wal_frames = 1;
    if (with_clock && !db_.batch_now_ms) {
      db_.batch_now_ms = db_.put_time_ms();
      owns_clock_ = true;
    }
  }
  BatchScope(const BatchScope&) = delete;
  BatchScope& operator=(const BatchScope&) = delete;
  ~BatchScope() {
    if (!ended_) {
      try {
        db_.release_held_wal();
      } catch (...) {
        // Already failing: the database is marked failed for later calls.
      }
      restore();
    }
  }

  // Hands the held frames to the system (fatal on failure) and clears the
  // batch state; the caller then syncs and flushes the deferred work.
  void end_batch() {
    ended_ = true;
    restore();
    db_.release_held_wal();
  }

 private:
  void restore() {
    if (owns_clock_) db_.batch_now_ms.reset();
    owns_clock_ = false;
    db_.bulk = 0;
    db_.defer_upkeep = 0;
    db_.hold_wal_frames = 0;
  }

  Database& db_;
  bool owns_clock_ = false;
  bool ended_ = false;
};

}  // namespace quendal::py
