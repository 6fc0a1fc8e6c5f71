// An HNSW graph as snapshot.json writes it, and a graph read back from such
// text, for the tests that state graphs as text: the snapshot's graph
// record is the one JSON form of a graph.
#pragma once

#include <string>
#include <string_view>

#include "common/json_reader.h"
#include "common/result.h"
#include "persist/restore.h"
#include "persist/snap_hnsw_graph.h"
#include "vector/hnsw_graph.h"

namespace quendal::test_support {

inline void write_hnsw_graph(const HnswGraph& graph, std::string& out) {
  write_snap_hnsw_graph(hnsw_graph_to_snapshot(graph), out);
}

// One graph; only white space may follow it.
inline Result<HnswGraph> deserialize_hnsw_graph(std::string_view text) {
  json::Reader r(text);
  QD_ASSIGN_OR_RETURN(SnapHnswGraph record, read_snap_hnsw_graph(r));
  QD_TRY(r.finish());
  return hnsw_graph_from_snapshot(record);
}

}  // namespace quendal::test_support
