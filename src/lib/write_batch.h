// The scope of one batch of writes (put_many, link_many, and later the
// statements): it turns on the database's bulk state, and on request the
// deferred index upkeep and the batch clock, for the writes inside it. The
// batch's log frames are held back and handed to the system together,
// since nothing of the batch is acknowledged before it ends.
// The scope remembers the flags as it found them: a batch inside an open
// bulk scope (begin_bulk .. end_bulk) leaves bulk mode on at its end and
// leaves the sync to end_bulk.
// `finish` ends the batch: the flags go back, the held frames are written,
// the log is synced (unless an outer bulk scope will), the index work this
// batch deferred runs and the after-write hook fires. A scope left without
// `finish` (a fatal failure thrown midway) still writes the held frames and
// runs the deferred index work (a failure there is left to the one already
// unwinding) and puts the flags back, so that later writes are neither
// stamped with the batch's time nor left unsynced.
#pragma once

#include <cstdint>

namespace quendal {

class Database;

class WriteBatch {
 public:
  // Options, or-ed together.
  static constexpr unsigned kDeferIndexUpkeep = 1;  // index work runs at finish
  static constexpr unsigned kBatchClock = 2;        // every put gets one time

  WriteBatch(Database& db, unsigned options);
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;
  ~WriteBatch();

  // Requires: not finished yet.
  void finish();

 private:
  void restore();

  Database& db_;
  bool owns_clock_ = false;
  bool defers_ = false;  // this batch switched deferral on
  bool was_bulk_;
  bool was_holding_;
  bool open_ = true;
};

}  // namespace quendal
