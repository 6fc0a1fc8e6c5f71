// Score expressions per node: `eval_score_expr` computes one tree to a
// 64-bit float from the node's payload and the query's score maps; the two
// collectors gather the BM25 searches and vector comparisons a tree needs,
// so that the maps can be filled once per query; `vector_distance` is the
// distance of the pipeline's vector orderings (smaller is nearer).
//
// Evaluation never fails: a missing member or BM25 value is 0, a division
// by zero is 0. A node without a vector, like one without a geometry, is
// the farthest there is: its distance leaves are the largest finite number
// and its similarity leaves the lowest, so every nearest-first order puts
// it last.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "query/plan/score_expr.h"
#include "query/exec/score_maps.h"
#include "query/plan/vector_metric.h"

namespace quendal {
class StoreView;
}

namespace quendal::query {

// Trees from query text are at most 256 levels deep; walks stop well past
// that (a tree built in code beyond it evaluates to NaN) so that no tree
// can exhaust the stack.
inline constexpr int kScoreWalkDepthLimit = 1024;

// The value a VECTOR_COSINE, VECTOR_L2, VECTOR_DOT or VECTOR_L1 leaf gives
// a node without a vector in its field (or a field without a store): the
// lowest finite number for the similarities, the largest for the
// distances. A stored vector, even a zero or empty one, is measured.
constexpr double vector_leaf_missing(VectorMetric metric) {
  switch (metric) {
    case VectorMetric::Cosine: case VectorMetric::Dot: return std::numeric_limits<double>::lowest();
    case VectorMetric::L2: case VectorMetric::L1: return std::numeric_limits<double>::max();
  }
  return std::numeric_limits<double>::max();
}

// A SearchScore leaf scores the node against the search index holding it;
// a StDistance leaf is the metres from the member's nearest vertex to the
// point, the largest finite number when there is nothing to measure.
double eval_score_expr(const ScoreExpr& expr, uint64_t node, const json::Value& payload, const StoreView& db,
                       const Bm25ScoreMaps& bm25, const VectorScoreMaps& vectors);

// eval_score_expr of a tree for which reads_only_bm25 holds and that names
// one (field, query) pair, for a node whose score for that pair is `bm25`.
double eval_bm25_score_expr(const ScoreExpr& expr, double bm25, const StoreView& db);

// Every leaf is a constant, Bm25 or Bm25Norm leaf (and the tree is within
// the walk's depth limit): its value depends on BM25 scores alone.
bool reads_only_bm25(const ScoreExpr& expr);
// Adds, once each and in leaf order, the payload members the tree reads:
// the name of each Field leaf and the field of each StDistance leaf. No
// other leaf looks at the payload.
void collect_payload_members(const ScoreExpr& expr, std::vector<std::string>& names);

// Adds the (field, query) of every Bm25 and Bm25Norm leaf, left operands
// first.
void collect_bm25_terms(const ScoreExpr& expr, Bm25TermSet& terms);
// Adds the (metric, field, query vector) of every vector leaf.
void collect_vector_terms(const ScoreExpr& expr, VectorTermSet& terms);

// Over the first min(|stored|, |query|) components, in 32-bit floats:
// Cosine 1 - cos (clamped to [-1, 1]; 1 for an empty or zero vector), L2
// the squared Euclidean distance, Dot the negated dot product, L1 the sum
// of absolute differences (0 for empty vectors).
float vector_distance(VectorMetric metric, std::span<const float> stored, std::span<const float> query);

}  // namespace quendal::query
