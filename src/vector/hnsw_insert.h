// Growing an HNSW graph one vector at a time: the level draw, the
// insertion of one node (the put_vector path), and the whole-graph build
// that inserts every vector of a store in turn.
#pragma once

#include <cstdint>
#include <span>

#include "vector/hnsw_graph.h"
#include "common/vector_metric.h"
#include "vector/vector_store.h"

namespace quendal {

// The level of a new node from its id, a sequence number i (the node count
// before a one-at-a-time insertion, the batch position in a bulk build)
// and the level multiplier: a SplitMix/xorshift hash of (id, i) turned into
// u in [0, 1), then -ln(max(u, 1e-15)) * level_mult truncated; 0 for a
// negative or NaN value, and never above kHnswMaxLevel.
uint64_t hnsw_draw_level(NodeId id, uint64_t i, double level_mult);

// Inserts id with `vector` into the graph under the graph's own m, m_max0
// and level_mult. `vectors` must hold id's vector (the pruning of
// neighbour lists looks every vector up there). A node already in the
// graph is taken out first, as a removal would, and inserted as new, so
// re-putting a vector keeps the graph connected and no node ever lists
// itself.
void hnsw_insert_vector(HnswGraph& graph, NodeId id, std::span<const float> vector,
                        const VectorStore& vectors, uint64_t ef_construction, VectorMetric metric);

// A new graph (m 16, m_max0 32, level_mult 1/ln 16) holding every vector
// of the store, inserted one by one with ef_construction 200.
HnswGraph hnsw_build_by_insertion(const VectorStore& vectors, VectorMetric metric);

}  // namespace quendal
