// The bulk build of an HNSW graph from all vectors of a field. The build
// works on 32-bit batch positions over one flat batch of the vectors: the
// store's own rows when they are all its vectors, else a copy; ids
// replace positions once, when the graph is assembled.
//
// Batches of fewer than kHnswParallelBuildMin vectors are inserted one
// after another on the calling thread; larger ones have every level drawn
// first and are inserted concurrently on the worker pool (worker_pool.h),
// each node's lists behind its own lock (the searches read layer-0 lists
// without taking it and keep only a copy no writer broke into) and the
// entry point behind one more. A worker holds at most one lock at a time,
// and measures under one only to cut that node's list, so there is no lock
// order and no deadlock.
// Lists that grow past their cap when a back link is added are cut with
// the selection heuristic (hnsw_build.cpp says why); a full layer-0 list
// keeps its members' distances and the heuristic's decisions, so that the
// next cut measures only where a decision can change.
// Both paths run the same insertion; with one worker the parallel path
// inserts in ascending order and gives the serial path's graph.
//
// Vectors of one field may differ in length: each keeps its own offset and
// length in the batch, and every distance runs over the common prefix.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "vector/hnsw_graph.h"
#include "vector/hnsw_heaps.h"
#include "common/vector_metric.h"
#include "vector/vector_store.h"

namespace quendal {

inline constexpr size_t kHnswParallelBuildMin = 4000;

struct VectorBatch {
  std::vector<float> flat;
  std::vector<uint64_t> offsets;  // n + 1 entries
  std::vector<NodeId> ids;
  // When set, vector p is the `rows_dim` floats at rows + p * rows_dim (a
  // store's rows, which must outlive the batch and stay unchanged), and
  // flat and offsets are unused.
  const float* rows = nullptr;
  size_t rows_dim = 0;

  size_t size() const { return ids.size(); }
  std::span<const float> vec(uint32_t p) const {
    if (rows) return {rows + size_t(p) * rows_dim, rows_dim};
    return {flat.data() + offsets[p], size_t(offsets[p + 1] - offsets[p])};
  }
  void add(NodeId id, std::span<const float> v);
};

// The store's vectors in its iteration order: its rows in place when every
// vector is a row, else a copy. More than 2^32 - 1 vectors are refused.
Result<VectorBatch> batch_from_store(const VectorStore& store);

// The graph of the batch: m = max(M, 2), m_max0 = 2m, level_mult 1/ln m;
// links capped at m above layer 0 and 2m on it. An error only when an
// insertion failed (no graph then).
Result<HnswGraph> hnsw_build(const VectorBatch& batch, uint64_t M, uint64_t ef_construction,
                             VectorMetric metric);

// At most cap positions of `pairs` (ascending distance from one base
// vector): the heuristic of select_neighbors over batch positions.
std::vector<uint32_t> select_neighbors_indexed(VectorMetric metric,
                                               std::span<const Scored<uint32_t>> pairs,
                                               uint64_t cap, const VectorBatch& batch);

// Test hooks: whether the last build took the parallel path, a batch
// position whose insertion throws (UINT32_MAX: none), and whether every
// over-full layer-0 list is cut by the heuristic in full rather than
// replayed from its known decisions (the two give the same graph).
inline bool TEST_last_build_parallel = false;
inline uint32_t TEST_fail_insert_position = UINT32_MAX;
inline bool TEST_full_cuts_only = false;

}  // namespace quendal
