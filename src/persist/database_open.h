// Opening a database directory. The open builds the whole state before it
// hands the Database over, and fails with one error otherwise:
//   1. the directory is created with its missing parents;
//   2. snapshot.json is read when there is one: a newer format or a
//      document that does not read fails the open here, before anything
//      in the directory is created or changed;
//   3. db.lock is opened (close-on-exec) and locked exclusively without
//      waiting; the lock belongs to the open file, so a second open of the
//      same directory is refused in this process too;
//   4. a checkpoint left unfinished is finished or discarded
//      (persist/checkpoint.h); snapshot.json is read again when that, or
//      another process before the lock, replaced it;
//   5. payloads.bin is kept when the checkpoint's nodes point into it
//      (a disk-backed snapshot, or topology files without a snapshot), and
//      created or emptied otherwise, the log then holding every payload;
//   6. the nodes and edges come from the snapshot or the topology files
//      (a damaged topology file fails the open), then the field indexes;
//   7. a snapshot.json above 500 MiB is converted: the state is written
//      as a checkpoint (topology files beside a small snapshot.json) that
//      supersedes no log; a failure is dropped;
//   8. wal.log is replayed, from the end of a log the checkpoint holds
//      already when it goes on past it; what follows the last entry that
//      took effect is cut off into wal.log.cut-N;
//   9. the log writer is opened on wal.log and installed;
//  10. the spatial grid is rebuilt and the text and vector indexes are
//      loaded from their files or rebuilt (persist/open_indexes.h); while a
//      paged open keeps its topology deferred, this waits for the load.
//
// A paged open (`paged`) of a directory whose snapshot names topology files
// and that has collections.bin maps those files read-only instead of
// reading them into buffers; the rest is the same.
//
// A read-only open (`read_only`, or open_read_only) may run beside a
// writer in another process, so it never writes a byte into the directory:
//   - it creates nothing (a missing directory fails with the system's
//     text), takes no lock and opens every file for reading only;
//   - a checkpoint left unfinished is read as committed, each listed file
//     from its ".tmp" name while that exists, and wal.log from where the
//     checkpoint ends, as a writable open would after finishing it;
//   - payloads.bin is read only below the length it had at the open (and
//     not at all without a checkpoint, the log then holding every
//     payload); the payloads of replayed entries stay in memory;
//   - the log is replayed and never cut; a last frame cut short by the
//     end of the file ends it without a notice, since a writer may be
//     appending that frame;
//   - it reads one checkpoint: when checkpoint.commit or snapshot.json was
//     replaced while it read, it starts again, at most three times, then
//     fails with "database changed during the read-only open; retry";
//   - no conversion runs, auto-compaction is off, the handle has no
//     directory and no log writer, and every write is refused with
//     "database is opened read-only".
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
  uint8_t compact_on_close = 0;
  bool read_only = false;
  bool paged = false;
};

// What the replay of an open found: whether it applied an entry that can
// leave saved index files stale (the index steps of the open read it);
// and which index files the open loaded instead of rebuilding.
struct OpenReport {
  bool nodes_changed = false;
  bool gin_file_loaded = false;
  bool search_file_loaded = false;
};

// snapshot.json files above this size are converted at open.
inline constexpr uint64_t kSnapshotConversionBytes = 524288000;
// Test hook: another conversion size (the default when 0).
void TEST_set_snapshot_conversion_bytes(uint64_t bytes);

// The read-only open described above.
Result<std::unique_ptr<Database>> open_read_only(const std::string& path);

Result<std::unique_ptr<Database>> open_database_dir(const std::string& path,
                                                    const OpenOptions& options,
                                                    OpenReport* report = nullptr);

}  // namespace quendal
