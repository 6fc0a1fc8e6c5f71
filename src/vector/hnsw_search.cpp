// The layer search, the neighbour selection and the k-nearest search,
// dispatched once per call to their metric-templated bodies.
#include "vector/hnsw_search.h"

#include <algorithm>
#include <cassert>

#include "vector/hnsw_search_impl.h"

namespace quendal {

using hnsw_detail::search_layer_into;

std::vector<Scored<NodeId>> search_layer(VectorMetric metric, const IdMap<HnswLevels>& nodes,
                                         std::span<const float> query, NodeId entry, uint64_t ef,
                                         uint64_t layer, const VectorStore& vectors) {
  std::vector<Scored<NodeId>> out;
  with_metric(metric, [&]<VectorMetric M>() {
    search_layer_into<M>(nodes, query, entry, ef, layer, vectors, out);
  });
  return out;
}

std::vector<NodeId> select_neighbors(VectorMetric metric, std::span<const Scored<NodeId>> candidates,
                                     uint64_t m, const VectorStore& vectors) {
  return with_metric(metric, [&]<VectorMetric M>() {
    return hnsw_detail::select_neighbors_t<M>(candidates, m, vectors);
  });
}

uint64_t knn_ef(uint64_t k, std::optional<uint64_t> ef_override) {
  uint64_t ef;
  if (ef_override) ef = *ef_override;
  else ef = std::max(k > UINT64_MAX / 3 ? UINT64_MAX : 3 * k, kKnnMinEf);
  return std::max(ef, k);
}

uint64_t descent_top(const HnswGraph& graph) {
  // Requires: an entry point.
  assert(graph.entry_point.has_value());
  const HnswLevels* levels = graph.nodes.find(graph.entry_point->id);
  if (!levels || levels->empty()) return 0;
  return std::min<uint64_t>(graph.entry_point->level, levels->size() - 1);
}

namespace {

template <VectorMetric M>
std::vector<NodeId> knn_t(const HnswGraph& graph, const VectorStore& vectors,
                          std::span<const float> query, uint64_t k, uint64_t ef) {
  NodeId entry = graph.entry_point->id;
  std::vector<Scored<NodeId>> found;
  for (uint64_t layer = descent_top(graph); layer >= 1; --layer) {
    if (TEST_knn_search_spy) TEST_knn_search_spy(1, layer);
    search_layer_into<M>(graph.nodes, query, entry, 1, layer, vectors, found);
    if (!found.empty()) entry = found.front().id;
  }
  if (TEST_knn_search_spy) TEST_knn_search_spy(ef, 0);
  search_layer_into<M>(graph.nodes, query, entry, ef, 0, vectors, found);
  size_t n = std::min<uint64_t>(k, found.size());
  std::vector<NodeId> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = found[i].id;
  return ids;
}

}  // namespace

std::vector<NodeId> hnsw_knn(const HnswGraph& graph, const VectorStore& vectors, VectorMetric metric,
                             std::span<const float> query, uint64_t k,
                             std::optional<uint64_t> ef_override) {
  if (!graph.entry_point) return {};
  uint64_t ef = knn_ef(k, ef_override);
  return with_metric(metric, [&]<VectorMetric M>() { return knn_t<M>(graph, vectors, query, k, ef); });
}

}  // namespace quendal
