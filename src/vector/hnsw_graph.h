// The HNSW graph of one indexed vector field: for every node that has a
// vector in the field, one list of neighbour ids per level, plus the node
// where every search starts and the link limits that the builders respect.
// The Database holds one graph per indexed field name.
//
// Invariants the builders keep (a graph read from JSON may break any of
// them, so every reader of a graph tolerates their absence):
//  (1) m >= 2, m_max0 == 2 * m, level_mult == 1 / ln(m).
//  (2) Every node has at least one list (level 0); a node's level is its
//      number of lists minus one.
//  (3) entry_point is absent exactly when nodes is empty; otherwise it
//      names a node whose level is the highest in the graph.
//  (4) A neighbour listed at level l is a node with a level-l list, except
//      for links to a removed node from nodes that it did not list itself
//      (removal leaves those); searches skip such neighbours.
//  (5) Lists hold at most m_max0 entries on level 0 and m above, except in
//      the parallel build, which never cuts a node's own list.
//  (6) Links need not be mutual, and no node lists itself.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/id_map.h"
#include "vector/cache_slot.h"
#include "vector/hnsw_defaults.h"

namespace quendal {

using NodeId = uint64_t;

// 1 / ln 16, the level multiplier of m = 16.
inline constexpr double kLevelMult16 = 0.36067376022224085;
// Drawn levels never exceed this, whatever a stored multiplier says.
inline constexpr uint64_t kHnswMaxLevel = 64;

// A node's neighbour lists, level 0 first.
using HnswLevels = std::vector<std::vector<NodeId>>;

struct HnswEntry {
  NodeId id = 0;
  uint64_t level = 0;
  bool operator==(const HnswEntry&) const = default;
};

struct HnswLayoutCache;  // hnsw_layout.h
// Where a graph keeps its search image (hnsw_layout.h) between searches.
// Whatever changes a graph's lists or entry point in place calls
// invalidate().
using HnswLayoutSlot = CacheSlot<HnswLayoutCache>;

struct HnswGraph {
  uint64_t m = kHnswDefaultM;
  uint64_t m_max0 = 2 * kHnswDefaultM;
  double level_mult = kLevelMult16;
  IdMap<HnswLevels> nodes;
  std::optional<HnswEntry> entry_point;
  // Not part of the graph: the search image of its current state.
  HnswLayoutSlot layout;

  // An empty graph with m = max(m, 2), m_max0 = 2m and level_mult 1/ln m.
  static HnswGraph with_m(uint64_t m);
  // Estimated bytes: the node table, the level headers and the lists,
  // and the links of the search image while one is kept.
  size_t memory_bytes() const;
  // Whether the limits are the ones a builder of this system records:
  // m >= 2 and a finite level_mult of at most 1/ln 2. A restored graph
  // failing this is rebuilt rather than searched or grown.
  bool has_sound_parameters() const;
};

// Equal fields, level_mult bit for bit, and the same lists per node.
bool same_graph(const HnswGraph& a, const HnswGraph& b);

// Takes id out of the graph: its lists go, id leaves the lists of every
// node it listed, and when it was the entry point the node with the most
// levels becomes the entry (none when the graph is now empty). Nodes that
// listed id without being listed by it keep their link.
void hnsw_remove_node(HnswGraph& graph, NodeId id);

}  // namespace quendal
