// Restore: a read snapshot.json applied to a freshly opened Database.
// Nodes and edges are applied at once (the edge list also when the nodes
// come from the topology files, since it then holds the edges whose ends
// are not nodes); schemas, vectors and HNSW graphs are installed. What
// depends on every node being in memory, the ordered field indexes and
// the index rebuilds the schemas ask for, is collected in a RestoreWork
// that the open runs once the topology files are loaded, before the log
// replay. A record that cannot be applied is skipped; restore never fails.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "persist/snapshot.h"
#include "vector/hnsw_graph.h"

namespace quendal {

struct RestoreWork {
  // Edge records left for after the topology load, so that they follow
  // the edges of the files.
  std::vector<SnapEdge> edges;
  // Field-index records, as read.
  std::vector<SnapBtree> btree_records;
  // (collection, field) pairs whose ordered index is rebuilt from the
  // payloads, in collection order.
  std::vector<std::pair<std::string, std::string>> btree_rebuilds;
  // Fields whose BM25 and GIN indexes are rebuilt, each once.
  std::vector<std::string> bm25_rebuilds;
  std::vector<std::string> gin_rebuilds;
};

// The graph record of a snapshot and the vector index's graph, both ways.
HnswGraph hnsw_graph_from_snapshot(const SnapHnswGraph& record);
SnapHnswGraph hnsw_graph_to_snapshot(const HnswGraph& graph);

}  // namespace quendal
