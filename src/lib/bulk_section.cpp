// The statements' bulk scope; see bulk_section.h.
#include "lib/bulk_section.h"

#include <cassert>

#include "lib/database.h"

namespace quendal {

BulkSection::BulkSection(Database& db, bool defer_upkeep)
    : db_(db), was_bulk_(db.bulk), was_deferring_(db.defer_upkeep) {
  db_.bulk = true;
  if (defer_upkeep) db_.defer_upkeep = true;
}

BulkSection::~BulkSection() {
  if (!open_) return;
  // Left by a fatal failure: the index work this section deferred still
  // runs (in memory), so that no index stays stale behind it.
  const bool switched_deferral = !was_deferring_ && db_.defer_upkeep;
  restore();
  if (!switched_deferral) return;
  try {
    db_.flush_deferred_index_work();
  } catch (...) {
    // A failure is already unwinding.
  }
  db_.defer_upkeep = false;
}

void BulkSection::restore() {
  db_.bulk = was_bulk_;
  // Deferral is switched off by flush_deferred_index_work, which finish
  // runs when this section switched it on.
  if (was_deferring_) db_.defer_upkeep = true;
  open_ = false;
}

void BulkSection::finish() {
  assert(open_);  // Requires: not finished yet.
  const bool switched_deferral = !was_deferring_ && db_.defer_upkeep;
  restore();
  if (!was_bulk_) db_.sync_wal();
  if (switched_deferral) db_.flush_deferred_index_work();
  db_.flush_change_events();
}

}  // namespace quendal
