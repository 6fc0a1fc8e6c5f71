// The checkpoint of a directory database: what Database::compact writes
// (persist/compaction.cpp, through the commit of storage/checkpoint_files.h)
// and what a writable open does first with a checkpoint a crash or a
// failure left unfinished.
//
// A checkpoint's files come from contributors: the graph (the topology
// files, or while they cannot be written the node and edge records of
// snapshot.json), one file per ordered field index, and snapshot.json.
// Every file is prepared before any is installed, and a field-index file
// that names no index of the database is listed for deletion.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace quendal {

class Database;
struct Snapshot;

// Puts every node (with its payload location) and every edge between two
// nodes into the image, and marks the graph as held by it.
void add_graph_records(const Database& db, Snapshot& image);
// Puts the edges into the image; with dangling_only, only those with an
// end that is not a node.
void add_edge_records(const Database& db, Snapshot& image, bool dangling_only);

// What the open does after recovery.
struct CheckpointRecovery {
  // The offset of wal.log from which the replay applies frames: 0, or the
  // length of a superseded log that goes on with newer frames.
  uint64_t replay_from = 0;
  // Files of the directory were installed or deleted.
  bool changed_files = false;
  // A crash stopped the rotation of the log the checkpoint holds whole
  // before the new log had its header: wal.log is missing or shorter than
  // a header, and no write was logged after the checkpoint, so the open
  // starts the new log without the notice of a missing or empty one.
  bool log_was_rotating = false;
};

// Run by a writable open right after it takes db.lock: finishes the
// install and the log rotation of a committed checkpoint, or deletes the
// temporary files of one that never committed. A damaged or newer
// checkpoint.commit fails it.
Result<CheckpointRecovery> recover_checkpoint(const std::string& dir);

}  // namespace quendal
