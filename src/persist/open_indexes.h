// The last step of a directory open: the indexes that hang off the nodes,
// brought up once the log is replayed and the writer is open.
//
//   1. the spatial grid is rebuilt from the spatial summaries (its file,
//      spatialgrid.bin, is never read: a grid build reads no payload of a
//      point, so loading would save little and trust a file for nothing);
//   2. when the replay applied an entry that changes nodes, vectors or
//      declarations, the saved index files may miss it: every BM25, GIN,
//      HNSW and search index is rebuilt over every live node, and gin.bin
//      and search.bin are written anew from what was built;
//   3. otherwise gin.bin and search.bin are loaded when they are current
//      (right magic and versions, every count inside the file, exactly the
//      declared indexes, ids that are live nodes of their collection);
//      a kind whose file does not load is rebuilt and its file rewritten.
//      The HNSW graphs are those of the snapshot, and the BM25 indexes are
//      rebuilt (bm25.bin is written for other readers, never read here).
//
// Loading instead of rebuilding is what makes a reopen cheap: a build reads
// and tokenizes every payload, a load reads two files. A file that fails
// any check is not an error for the user; it only costs the rebuild.
#pragma once

#include <string>

namespace quendal {

class Database;
struct OpenReport;

struct IndexOpenMode {
  // The replay applied an entry that can leave the saved index files stale.
  bool nodes_changed = false;
  // A checkpoint was read (snapshot.json, or the topology files).
  bool has_checkpoint = false;
  // The handle owns the directory: it rewrites the files it rebuilt. A
  // handle that does not (read-only, remote) rebuilds in memory only.
  bool writes_files = true;
};

// Runs the steps above on a database whose state is complete; records in
// `report` which files were loaded. Never fails: the files it writes drop
// their errors (a later open rebuilds again).
void open_indexes(Database& db, const std::string& dir, const IndexOpenMode& mode, OpenReport& report);
// Its parts: step 1 is rebuild_spatial_grid; the text indexes of steps 2
// and 3; the HNSW graphs of step 2. A paged handle runs the last two over
// its overlay when a reader needs them before the files are loaded (see
// persist/deferred_topology.h).
void open_text_indexes(Database& db, const std::string& dir, const IndexOpenMode& mode, OpenReport& report);
void open_vector_graphs(Database& db, const IndexOpenMode& mode);

}  // namespace quendal
