// One-at-a-time HNSW insertion: greedy descent with breadth 1 above the new
// node's level, then on each of its layers a search with breadth
// ef_construction, the heuristic's choice of neighbours, links both ways,
// and the heuristic pruning of any neighbour list that grew past its limit.
#include "vector/hnsw_insert.h"

#include <algorithm>
#include <cmath>

#include "vector/hnsw_search_impl.h"

namespace quendal {

uint64_t hnsw_draw_level(NodeId id, uint64_t i, double level_mult) {
  uint64_t x = (id + i * 0x5851F42D4C957F2Dull) ^ 0x9E3779B97F4A7C15ull;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  uint64_t y = (x * 0x2545F4914F6CDD1Dull) >> 11;
  double u = static_cast<double>(y) * 0x1p-53;
  double v = -std::log(std::max(u, 1e-15)) * level_mult;
  if (!(v >= 0.0)) return 0;  // negative or NaN
  if (v >= static_cast<double>(kHnswMaxLevel)) return kHnswMaxLevel;
  return static_cast<uint64_t>(v);
}

namespace {

using hnsw_detail::search_layer_into;
using hnsw_detail::select_neighbors_t;

// Cuts n's list at `layer` back to `limit` with the heuristic, over its
// members that have a vector, sorted by their distance from n.
template <VectorMetric M>
void prune_list(HnswGraph& graph, NodeId n, uint64_t layer, uint64_t limit, const VectorStore& vectors) {
  std::vector<NodeId>& list = (*graph.nodes.find(n))[layer];
  VectorPtr nv = vectors.find(n);
  std::span<const float> base = nv ? *nv : std::span<const float>();
  std::vector<Scored<NodeId>> pairs;
  for (NodeId x : list) {
    if (VectorPtr xv = vectors.find(x)) pairs.push_back({x, distance<M>(base, *xv)});
  }
  stable_sort_by_distance(pairs, [](const Scored<NodeId>& p) { return p.dist; });
  list = select_neighbors_t<M>(pairs, limit, vectors);
}

template <VectorMetric M>
void link_layer(HnswGraph& graph, NodeId id, uint64_t layer, std::vector<NodeId> chosen,
                const VectorStore& vectors) {
  uint64_t limit = layer == 0 ? graph.m_max0 : graph.m;
  for (NodeId n : chosen) {
    HnswLevels* levels = graph.nodes.find(n);
    if (!levels || levels->size() <= layer) continue;
    std::vector<NodeId>& list = (*levels)[layer];
    list.push_back(id);
    if (list.size() > limit) prune_list<M>(graph, n, layer, limit, vectors);
  }
  (*graph.nodes.find(id))[layer] = std::move(chosen);
}

template <VectorMetric M>
void insert_t(HnswGraph& graph, NodeId id, std::span<const float> vector, const VectorStore& vectors,
              uint64_t ef_construction) {
  hnsw_remove_node(graph, id);
  graph.layout.invalidate();
  uint64_t level = hnsw_draw_level(id, graph.nodes.size(), graph.level_mult);
  graph.nodes[id] = HnswLevels(level + 1);
  if (!graph.entry_point) {
    graph.entry_point = HnswEntry{id, level};
    return;
  }
  NodeId ep = graph.entry_point->id;
  uint64_t top = descent_top(graph);
  std::vector<Scored<NodeId>> found;
  for (uint64_t layer = top; layer > level; --layer) {
    search_layer_into<M>(graph.nodes, vector, ep, 1, layer, vectors, found, &id);
    if (!found.empty()) ep = found.front().id;
  }
  for (uint64_t layer = std::min(level, top) + 1; layer-- > 0;) {
    search_layer_into<M>(graph.nodes, vector, ep, ef_construction, layer, vectors, found, &id);
    if (!found.empty()) ep = found.front().id;
    uint64_t limit = layer == 0 ? graph.m_max0 : graph.m;
    link_layer<M>(graph, id, layer, select_neighbors_t<M>(found, limit, vectors), vectors);
  }
  if (level > graph.entry_point->level) graph.entry_point = HnswEntry{id, level};
}

}  // namespace

void hnsw_insert_vector(HnswGraph& graph, NodeId id, std::span<const float> vector,
                        const VectorStore& vectors, uint64_t ef_construction, VectorMetric metric) {
  with_metric(metric, [&]<VectorMetric M>() { insert_t<M>(graph, id, vector, vectors, ef_construction); });
}

HnswGraph hnsw_build_by_insertion(const VectorStore& vectors, VectorMetric metric) {
  HnswGraph graph = HnswGraph::with_m(kHnswDefaultM);
  vectors.for_each([&](NodeId id, std::span<const float> v) {
    hnsw_insert_vector(graph, id, v, vectors, kHnswDefaultEfConstruction, metric);
  });
  return graph;
}

}  // namespace quendal
