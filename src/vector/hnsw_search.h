// The walks over an HNSW graph: the best-first search of one layer, the
// neighbour-selection heuristic, and the k-nearest search of a query
// vector. They read the graph and the field's vector store and change
// neither; vectors are looked up by node id in the store.
//
// Every routine skips, without failing, a neighbour that is not a node of
// the graph, has no list at the layer, or has no vector: removals leave
// links to removed nodes behind, and a graph read from a snapshot is taken
// as it was written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vector/hnsw_graph.h"
#include "vector/hnsw_heaps.h"
#include "common/vector_metric.h"
#include "vector/vector_store.h"

namespace quendal {

// The smallest layer-0 breadth of a k-nearest search.
inline constexpr uint64_t kKnnMinEf = 50;

// Up to max(ef, 1) nodes of `layer` nearest to `query`, found best-first
// from `entry`, in ascending order of distance (NaN last). Empty when the
// entry has no vector; the entry alone when it is not in the graph or has
// no list at the layer.
std::vector<Scored<NodeId>> search_layer(VectorMetric metric, const IdMap<HnswLevels>& nodes,
                                         std::span<const float> query, NodeId entry, uint64_t ef,
                                         uint64_t layer, const VectorStore& vectors);

// At most m ids chosen from `candidates` (distances from one base vector,
// in the order to consider them): a candidate nearer to an accepted node
// than to the base is set aside, and set-aside candidates fill up what is
// left. With m at least the number of candidates all are returned as
// given, vectors or not; otherwise candidates without a vector never are.
std::vector<NodeId> select_neighbors(VectorMetric metric, std::span<const Scored<NodeId>> candidates,
                                     uint64_t m, const VectorStore& vectors);

// The layer-0 breadth of a k-nearest search: the override when set, else
// max(3k, 50); never below k. Saturates instead of wrapping.
uint64_t knn_ef(uint64_t k, std::optional<uint64_t> ef_override);

// The ids of the (at most) k nodes the graph finds nearest to `query`,
// nearest first: a greedy descent with breadth 1 from the entry point down
// to layer 1, then a layer-0 search with breadth knn_ef. Empty when the
// graph has no entry point or the search reaches no vector.
std::vector<NodeId> hnsw_knn(const HnswGraph& graph, const VectorStore& vectors, VectorMetric metric,
                             std::span<const float> query, uint64_t k,
                             std::optional<uint64_t> ef_override);

// The level a descent starts from: the recorded entry level, but never
// above the entry node's own top list (a stored graph may claim more).
uint64_t descent_top(const HnswGraph& graph);

// Test hook: when set, called with (ef, layer) before each layer search of
// hnsw_knn.
inline void (*TEST_knn_search_spy)(uint64_t ef, uint64_t layer) = nullptr;

}  // namespace quendal
