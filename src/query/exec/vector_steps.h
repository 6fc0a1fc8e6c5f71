// The vector side of the pipeline and the runner: `VectorNear` keeps the k
// nodes whose vectors lie nearest to a query vector, `SortByVector` orders
// the working list by distance to one, and the vector score maps hold the
// values that VECTOR_COSINE, VECTOR_L2, VECTOR_DOT and VECTOR_L1 leaves
// read. Every distance is the vector search's (vector/distance_kernels.h),
// smaller meaning nearer, over the common prefix of the two vectors.
//
// `VectorNear` as the first step of its pipeline answers from the field's
// HNSW graph when it has one (with the database's breadth override, else
// max(3k, 50)), and compares every stored vector of the field when it has
// none or the graph search finds nothing; after an earlier step it ranks
// the working list's vectors exhaustively. Its metric is the one recorded
// for the field's index (Cosine when none); `SortByVector` uses its own.
//
// The exact scans (VectorNear without a graph, SortByVector and a score
// leaf's ordering under a limit) measure a block of rows at a time and
// keep the k least in a bounded heap (least_k_scan.h); on a large field
// the rows are split over the worker pool's threads, with the same answer.
//
// These functions take the field's stores, not the database: the pipeline
// driver looks them up.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/exec/score_maps.h"
#include "query/plan/score_expr.h"
#include "query/plan/step.h"
#include "vector/hnsw_graph.h"
#include "vector/vector_store.h"

namespace quendal::query {

// What VectorNear reads of one field; store and graph are null when the
// field has none.
struct VectorField {
  const VectorStore* store = nullptr;
  const HnswGraph* graph = nullptr;
  VectorMetric metric = VectorMetric::Cosine;
  std::optional<uint64_t> ef_search;
};

// `first`: the step is the first of its pipeline (it is the source).
void vector_near(std::vector<uint64_t>& list, bool first, const VectorField& field,
                 const Step::VectorNear& step);
// `store`: the step field's store, null when it has none; `limit`: only
// the first `limit` of the order are kept (the rest of the list goes).
void sort_by_vector(std::vector<uint64_t>& list, const VectorStore* store, const Step::SortByVector& step,
                    std::optional<uint64_t> limit = std::nullopt);

// The value one VECTOR_COSINE, VECTOR_L2, VECTOR_DOT or VECTOR_L1 leaf
// reads for each listed node, as a score expression evaluates it over the
// score maps (vector_leaf_missing for a node without a vector, or a field
// without a store), computed for the listed nodes alone.
std::vector<double> vector_leaf_scores(const VectorStores& stores, VectorMetric metric, std::string_view field,
                                       std::span<const float> query, const std::vector<uint64_t>& list);

// The first `limit` listed nodes in the order of one such leaf's values,
// ascending or descending, ties in list order: the head of the stable
// sort by those values, a NaN after every number. None when a value is
// NaN and the order descending (the full sort puts those first), and when
// a stored vector's value is the infinity beyond a missing vector's while
// a listed node has no vector.
std::optional<std::vector<uint64_t>> vector_leaf_first(const VectorStores& stores, VectorMetric metric,
                                                       std::string_view field, std::span<const float> query,
                                                       const std::vector<uint64_t>& list, bool ascending,
                                                       uint64_t limit);

// One pass over the field's store per distinct (metric, field, query
// vector) of the expressions: the cosine similarity (0 for a zero norm),
// the squared L2 distance, the dot product or the L1 distance, per node
// that has a vector. A field without a store gets no map.
VectorScoreMaps vector_score_maps(const VectorStores& stores, const VectorTermSet& terms);
VectorScoreMaps vector_score_maps(const VectorStores& stores,
                                  const std::vector<std::pair<ScoreExpr, std::string>>& items);

}  // namespace quendal::query
