// Opening a database directory. The open builds the whole state before it
// hands the Database over, and fails with one error otherwise:
//   1. the directory is created with its missing parents;
//   2. db.lock is opened (close-on-exec) and locked exclusively without
//      waiting; the lock belongs to the open file, so a second open of the
//      same directory is refused in this process too;
//   3. payloads.bin is created or emptied: the log holds every change,
//      and replaying it fills the store again;
//   4. wal.log is replayed; what follows the last entry that took effect
//      (damage, stray bytes, a group without its end) is cut off into
//      wal.log.cut-N, so that new frames never land behind it;
//   5. the log writer is opened on wal.log and installed.
// Between steps 1 and 2, snapshot.json is read when there is one: a newer
// format or a document that does not read fails the open with the
// reader's text. Directories holding a checkpoint (a readable snapshot.json,
// topology files) are then refused, as restoring them is not built yet and
// step 3 would empty their payloads. Every refusal comes before a file of
// the directory is created, emptied or written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"

namespace quendal {

class Database;

// The options of a directory open that the log-only open uses.
struct OpenOptions {
  uint64_t wal_compact_bytes = 67108864;
  uint64_t overlay_node_limit = 200000;
  uint8_t auto_compact_mode = 2;
  bool no_sync = false;
  bool binary_wal = true;
  bool binary_payloads = true;
};

// What the replay of an open found: whether it applied an entry that can
// leave saved index files stale (the index steps of the open read it).
struct OpenReport {
  bool nodes_changed = false;
};

Result<std::unique_ptr<Database>> open_database_dir(const std::string& path,
                                                    const OpenOptions& options,
                                                    OpenReport* report = nullptr);

}  // namespace quendal
