// The scope of one batch of writes (put_many, link_many, and later the
// statements): it turns on the database's bulk state, and on request the
// deferred index upkeep and the batch clock, for the writes inside it.
// `finish` ends the batch: the flags go back, the log is synced, the
// deferred index work runs and the after-write hook fires. A scope left
// without `finish` (a fatal failure thrown midway) still puts the flags
// back, so that later writes are neither stamped with the batch's time
// nor left unsynced.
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
  bool defers_ = false;
  bool open_ = true;
};

}  // namespace quendal
