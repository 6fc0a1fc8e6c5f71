// Compaction. A database without a directory has nothing to compact: it
// succeeds and does nothing. Writing the snapshot and binary files of a
// directory is not built yet, so a directory refuses.
#include "lib/database.h"

namespace quendal {

Status Database::compact() {
  if (directory.empty()) return {};
  return make_error("compaction is not supported yet");
}

}  // namespace quendal
