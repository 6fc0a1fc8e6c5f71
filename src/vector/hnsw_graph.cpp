// The HNSW graph record: construction, memory estimate, comparison and the
// removal of one node.
#include "vector/hnsw_graph.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vector/hnsw_layout.h"

namespace quendal {

// Sets up a graph's link limits, estimates its memory, compares two graphs and takes a node out.
// The methods share the id-keyed node table, the entry point and the layout slot. Removal must
// drop the slot's image, because that image copies links which removal changes. The floor of 2 on
// m keeps ln(m) above zero, so the multiplier's division stays finite.
HnswGraph HnswGraph::with_m(uint64_t m) {
  HnswGraph g;
  g.m = std::max<uint64_t>(m, 2);
  g.m_max0 = 2 * g.m;
  g.level_mult = 1.0 / std::log(static_cast<double>(g.m));
  return g;
}

size_t HnswGraph::memory_bytes() const {
  size_t bytes = nodes.capacity() * (sizeof(NodeId) + sizeof(HnswLevels) + 8);
  nodes.for_each([&](NodeId, const HnswLevels& levels) {
    bytes += levels.capacity() * sizeof(std::vector<NodeId>);
    for (const std::vector<NodeId>& list : levels) bytes += list.capacity() * sizeof(NodeId);
  });
  // The cache's lock is held while the image is read, since searches running at the same time may
  // build or drop it.
  if (HnswLayoutCache* c = layout.cache()) {
    std::lock_guard<std::mutex> g(c->lock);
    if (c->layout) bytes += c->layout->memory_bytes();
  }
  return bytes;
}

bool HnswGraph::has_sound_parameters() const {
  // The bound is the multiplier of m = 2, the largest that with_m can produce; isfinite also turns
  // away NaN.
  return m >= 2 && std::isfinite(level_mult) && level_mult <= 1.0 / std::log(2.0);
}

bool same_graph(const HnswGraph& a, const HnswGraph& b) {
  if (a.m != b.m || a.m_max0 != b.m_max0 || a.entry_point != b.entry_point) return false;
  if (std::memcmp(&a.level_mult, &b.level_mult, sizeof(double)) != 0) return false;
  // With equal counts, finding every id of a in b proves that the key sets match, so no second
  // pass over b is needed.
  if (a.nodes.size() != b.nodes.size()) return false;
  bool same = true;
  a.nodes.for_each([&](NodeId id, const HnswLevels& levels) {
    const HnswLevels* other = b.nodes.find(id);
    if (!other || *other != levels) same = false;
  });
  return same;
}

namespace {

// The node with the most levels; none in an empty graph.
std::optional<HnswEntry> highest_node(const HnswGraph& graph) {
  std::optional<HnswEntry> best;
  graph.nodes.for_each([&](NodeId id, const HnswLevels& levels) {
    uint64_t level = levels.empty() ? 0 : levels.size() - 1;
    // The strict comparison keeps the first node visited among those of equal level.
    if (!best || level > best->level) best = HnswEntry{id, level};
  });
  return best;
}

}  // namespace

void hnsw_remove_node(HnswGraph& graph, NodeId id) {
  HnswLevels levels;
  // An id that is not in the graph returns here, leaving the search image in place.
  if (!graph.nodes.take(id, levels)) return;
  graph.layout.invalidate();
  for (const std::vector<NodeId>& list : levels) {
    for (NodeId n : list) {
      HnswLevels* other = graph.nodes.find(n);
      if (!other) continue;
      for (std::vector<NodeId>& l : *other) std::erase(l, id);
    }
  }
  // The node has already left the table, so the search for a new entry cannot pick it again.
  if (graph.entry_point && graph.entry_point->id == id) graph.entry_point = highest_node(graph);
}

}  // namespace quendal
