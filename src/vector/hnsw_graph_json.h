// The JSON form of an HnswGraph, as snapshot.json carries it in the
// "graph" member of each HNSW record. Written without white space, keys in
// declaration order (not sorted):
//   {"m":16,"m_max0":32,"level_mult":0.36067376022224085,
//    "nodes":{"<id>":[[level-0 ids],[level-1 ids],...],...},
//    "entry_point":[id,level] | null}
// Nodes come in the map's iteration order; level_mult is the shortest text
// that reads back to the same double.
//
// The reader accepts the object form (members in any order, unknown ones
// skipped, each known one at most once, entry_point optional) or the array
// form of the five values in order. It checks the form only: a graph read
// here may break any invariant of hnsw_graph.h, and its users tolerate
// that (see Database::restore of HNSW records for the limits it insists on).
#pragma once

#include <string>
#include <string_view>

#include "common/json_reader.h"
#include "common/result.h"
#include "vector/hnsw_graph.h"

namespace quendal {

void write_hnsw_graph(const HnswGraph& graph, std::string& out);

// Reads one graph at the reader's position (inside a larger document),
// whether the reader holds the text in memory or pulls it from a stream.
Result<HnswGraph> deserialize_hnsw_graph(json::Reader& r);
// Reads a whole byte buffer holding one graph; only white space may follow.
Result<HnswGraph> deserialize_hnsw_graph(std::string_view text);

}  // namespace quendal
