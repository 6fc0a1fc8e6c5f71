// The HNSW graph of one vector index as snapshot.json records it: its link limits, its
// level multiplier, each node's neighbour lists per level and the entry
// point. It is what snapshot.json stores in a `SnapHnsw`; building,
// searching and checking a graph belong to the vector index, which takes
// this record as it was read.
//
// Nodes are a list in the order they were given (the iteration order of the
// index's map when written, the file order when read), so that encoding one
// record twice gives the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace quendal {

namespace json {
class Reader;
}

struct SnapHnswGraph {
  struct Node {
    uint64_t id = 0;
    // One list of neighbour ids per level, level 0 first.
    std::vector<std::vector<uint64_t>> levels;
    friend bool operator==(const Node&, const Node&) = default;
  };
  struct EntryPoint {
    uint64_t id = 0;
    uint64_t level = 0;
    friend bool operator==(const EntryPoint&, const EntryPoint&) = default;
  };

  uint64_t m = 0;
  uint64_t m_max0 = 0;
  double level_mult = 0.0;
  std::vector<Node> nodes;
  std::optional<EntryPoint> entry_point;

  friend bool operator==(const SnapHnswGraph&, const SnapHnswGraph&) = default;
};

// {"m":..,"m_max0":..,"level_mult":..,"nodes":{"<id>":[[..],..],..},
// "entry_point":[id,level] or null}. A non-finite level_mult is written as
// null; callers that must read it back refuse such a graph first.
void write_snap_hnsw_graph(const SnapHnswGraph& graph, std::string& out);

// One graph in object or array form at the reader, consuming exactly that
// value. The same code serves text in memory and a streamed file.
Result<SnapHnswGraph> read_snap_hnsw_graph(json::Reader& r);

}  // namespace quendal
