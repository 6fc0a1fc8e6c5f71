// The topology a paged open keeps mapped instead of loading. A paged open
// of a compacted database whose log replays nothing has no need for the
// node map and the edge store at first: the lookups of one node (its
// payload, whether it exists, its edges in either direction) answer from
// the mapped files, which the open maps without reading. Everything else
// (queries, statements, writes, counts, listings, compaction, the replay
// of a first log entry) first loads the files into the maps, exactly as an
// open that loads them at once would have, and drops the mapping.
//
// Invariants while a topology is deferred:
//   (1) the node map, the collections and the edge store hold nothing of
//       the files: restore ran without nodes and left no edge record for
//       after the load (an open with such records loads at once);
//   (2) no write has run: every write path loads first.
// So a lookup that finds a node in the files finds all there is of it.
#pragma once

#include "lib/restore.h"
#include "storage/topology/topology.h"

namespace quendal {

struct DeferredTopology {
  Topology topology;
  // What restore left for after the load (field indexes, rebuilds).
  RestoreWork work;
};

}  // namespace quendal
