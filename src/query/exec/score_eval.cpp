// Score evaluation: one std::visit arm per ScoreExpr kind, in the kinds'
// declared order. BM25 and vector leaves only look values up in the maps
// the query filled beforehand.
#include "query/exec/score_eval.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "geo/geodesy.h"
#include "query/exec/text_filters.h"
#include "vector/distance_kernels.h"

namespace quendal::query {
namespace {

// Computes the score of one node from an expression tree, and gathers beforehand what that will
// need. The collect functions walk the leaves and list the payload members, BM25 terms and vector
// terms; once the maps are filled for those terms, eval_score_expr works out the value by
// recursion. Both halves stop at the same depth and must build the same keys, since a term absent
// from the maps is read as a default and not reported. eval_bm25_score_expr needs no maps: it
// feeds one given score to the BM25 leaves, and reads_only_bm25 tells which expressions suit it.
template <typename>
[[maybe_unused]] inline constexpr bool kAlwaysFalse = false;

// A term without a map and a node without an entry in it both score 0, so a term that was never
// collected looks the same as a node that does not match.
double bm25_value(const Bm25ScoreMaps& bm25, std::string_view field, std::string_view query, uint64_t node) {
  auto map = bm25.find(Bm25TermView{field, query});
  if (map == bm25.end()) return 0.0;
  auto hit = map->second.find(node);
  return hit == map->second.end() ? 0.0 : hit->second;
}

// The metric is part of the key because one field and query vector have a different value under
// each metric. A missing value depends on the metric too, so it comes from vector_leaf_missing and
// not from a fixed 0.
double vector_value(const VectorScoreMaps& vectors, VectorMetric metric, std::string_view field,
                    std::span<const float> query, uint64_t node) {
  auto map = vectors.find(VectorTermView{metric, field, query});
  if (map == vectors.end()) return vector_leaf_missing(metric);
  auto hit = map->second.find(node);
  return hit == map->second.end() ? vector_leaf_missing(metric) : static_cast<double>(hit->second);
}

// Lives for a single evaluation and holds references only, so everything passed in must outlast
// the call to eval.
struct Evaluator {
  uint64_t node;
  const json::Value& payload;
  const StoreView& db;
  const Bm25ScoreMaps& bm25;
  const VectorScoreMaps& vectors;
  // When set, every BM25 leaf reads this score instead of the maps.
  const double* fixed_bm25 = nullptr;

  double bm25_of(const std::string& field, const std::string& query) const {
    // The pointer is tested, not the score, so a fixed score of 0 still takes precedence over the
    // maps.
    return fixed_bm25 != nullptr ? *fixed_bm25 : bm25_value(bm25, field, query, node);
  }

  double eval(const ScoreExpr& expr, int depth) const {
    // Bounds the recursion. The NaN carries through the arithmetic above it, so an overly deep
    // tree does not produce a believable number, except where it sits in a dividend that a zero
    // divisor skips.
    if (depth > kScoreWalkDepthLimit) return std::numeric_limits<double>::quiet_NaN();
    return std::visit(
        [&](const auto& e) -> double {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, ScoreExpr::Lit>) {
            return e.value;
          } else if constexpr (std::is_same_v<T, ScoreExpr::Field>) {
            const json::Value* m = payload.find(e.name);
            // A member that is absent or not a number counts as 0; the string "12" is not
            // converted.
            return m != nullptr && m->is_number() ? *m->as_f64() : 0.0;
          } else if constexpr (std::is_same_v<T, ScoreExpr::Bm25>) {
            return bm25_of(e.field, e.query);
          } else if constexpr (std::is_same_v<T, ScoreExpr::Bm25Norm>) {
            double s = bm25_of(e.field, e.query);
            // Maps a positive score into the range from 0 to 1 when k is positive: with k = 2, a
            // score of 6 gives 6 / 8 = 0.75. The test also avoids 0 / 0 when k is 0.
            return s <= 0.0 ? 0.0 : s / (e.k + s);
          } else if constexpr (std::is_same_v<T, ScoreExpr::SearchScore>) {
            // Asks the store for this node's score each time it is evaluated, as there is no
            // prepared map for this kind.
            return search_score_of(db, e.query, node);
          } else if constexpr (std::is_same_v<T, ScoreExpr::VectorCosine>) {
            return vector_value(vectors, VectorMetric::Cosine, e.field, e.query, node);
          } else if constexpr (std::is_same_v<T, ScoreExpr::VectorL2>) {
            return vector_value(vectors, VectorMetric::L2, e.field, e.query, node);
          } else if constexpr (std::is_same_v<T, ScoreExpr::VectorDot>) {
            return vector_value(vectors, VectorMetric::Dot, e.field, e.query, node);
          } else if constexpr (std::is_same_v<T, ScoreExpr::VectorL1>) {
            return vector_value(vectors, VectorMetric::L1, e.field, e.query, node);
          } else if constexpr (std::is_same_v<T, ScoreExpr::StDistance>) {
            // Metres from the member's nearest vertex to the point; the
            // largest finite number when there is nothing to measure, so
            // that such nodes sort last.
            const json::Value* m = payload.is_object() ? payload.find(e.field) : nullptr;
            std::optional<double> d = m ? geometry_point_distance(*m, e.lat, e.lon) : std::nullopt;
            return d.value_or(kNoDistance);
          } else if constexpr (std::is_same_v<T, ScoreExpr::Add>) {
            double l = eval(*e.left, depth + 1);
            return l + eval(*e.right, depth + 1);
          } else if constexpr (std::is_same_v<T, ScoreExpr::Sub>) {
            double l = eval(*e.left, depth + 1);
            return l - eval(*e.right, depth + 1);
          } else if constexpr (std::is_same_v<T, ScoreExpr::Mul>) {
            double l = eval(*e.left, depth + 1);
            return l * eval(*e.right, depth + 1);
          } else if constexpr (std::is_same_v<T, ScoreExpr::Div>) {
            // The divisor first: a zero divisor (either sign) gives 0 and
            // the dividend is not evaluated; a NaN divisor divides.
            double r = eval(*e.right, depth + 1);
            if (r == 0.0) return 0.0;
            return eval(*e.left, depth + 1) / r;
          } else if constexpr (std::is_same_v<T, ScoreExpr::Neg>) {
            return -eval(*e.operand, depth + 1);
          } else {
            // The condition depends on T, so it is checked only if this branch is instantiated: a
            // new expression kind without an arm then stops the build.
            static_assert(kAlwaysFalse<T>, "unhandled score expression kind");
          }
        },
        expr.kind);
  }
};

// Calls `leaf` on every leaf, left operands before right ones.
template <typename Leaf>
void walk_leaves(const ScoreExpr& expr, Leaf& leaf, int depth) {
  // The same bound as in Evaluator::eval, so each leaf that evaluation can reach is also visited
  // here. Deeper ones are passed over silently, and evaluation yields NaN there without looking
  // anything up.
  if (depth > kScoreWalkDepthLimit) return;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ScoreExpr::Add> || std::is_same_v<T, ScoreExpr::Sub> ||
                      std::is_same_v<T, ScoreExpr::Mul> || std::is_same_v<T, ScoreExpr::Div>) {
          // Both sides of a division are walked, even though evaluation may skip the dividend,
          // because the divisor's value is not known until a node is scored.
          walk_leaves(*e.left, leaf, depth + 1);
          walk_leaves(*e.right, leaf, depth + 1);
        } else if constexpr (std::is_same_v<T, ScoreExpr::Neg>) {
          walk_leaves(*e.operand, leaf, depth + 1);
        } else {
          leaf(e);
        }
      },
      expr.kind);
}

}  // namespace

// The maps must already hold the terms that collect_bm25_terms and collect_vector_terms report for
// this expression; otherwise those leaves quietly take their missing values.
double eval_score_expr(const ScoreExpr& expr, uint64_t node, const json::Value& payload, const StoreView& db,
                       const Bm25ScoreMaps& bm25, const VectorScoreMaps& vectors) {
  return Evaluator{node, payload, db, bm25, vectors}.eval(expr, 0);
}

// Gives the same score to every BM25 leaf whatever its field and query, so it is meaningful only
// when those leaves all name one term. The payload is null and the node id is 0, so leaves that
// depend on either have nothing real to read.
double eval_bm25_score_expr(const ScoreExpr& expr, double bm25, const StoreView& db) {
  // The evaluator keeps references to these empty values; being static, they are built once and
  // not for each score.
  static const Bm25ScoreMaps kNoMaps;
  static const VectorScoreMaps kNoVectors;
  static const json::Value kNull;
  Evaluator e{0, kNull, db, kNoMaps, kNoVectors};
  // Points at the parameter, which lives until this function returns and so outlasts the
  // evaluation.
  e.fixed_bm25 = &bm25;
  return e.eval(expr, 0);
}

namespace {

// Whether every leaf within the walk's depth limit satisfies `ok`; false
// for a deeper tree.
template <typename Ok>
bool all_leaves(const ScoreExpr& expr, Ok& ok, int depth) {
  // Answers false where walk_leaves would just stop: a yes has to hold for the whole tree, and
  // leaves below the limit were not examined.
  if (depth > kScoreWalkDepthLimit) return false;
  return std::visit(
      [&](const auto& e) -> bool {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ScoreExpr::Add> || std::is_same_v<T, ScoreExpr::Sub> ||
                      std::is_same_v<T, ScoreExpr::Mul> || std::is_same_v<T, ScoreExpr::Div>) {
          return all_leaves(*e.left, ok, depth + 1) && all_leaves(*e.right, ok, depth + 1);
        } else if constexpr (std::is_same_v<T, ScoreExpr::Neg>) {
          return all_leaves(*e.operand, ok, depth + 1);
        } else {
          return ok(e);
        }
      },
      expr.kind);
}

}  // namespace

// Literals pass as well, so an expression such as 2 + 3 is accepted without any BM25 leaf. Nor
// does it compare the leaves' terms: two different queries in one expression still give true.
// SearchScore is refused because it needs a real node id.
bool reads_only_bm25(const ScoreExpr& expr) {
  auto ok = [](const auto& e) {
    using T = std::decay_t<decltype(e)>;
    return std::is_same_v<T, ScoreExpr::Lit> || std::is_same_v<T, ScoreExpr::Bm25> ||
           std::is_same_v<T, ScoreExpr::Bm25Norm>;
  };
  return all_leaves(expr, ok, 0);
}

// Adds to `names` without clearing it, so the members of several expressions can be gathered in
// one list. Names stand in order of first appearance: a + b * a gives a, b.
void collect_payload_members(const ScoreExpr& expr, std::vector<std::string>& names) {
  auto add = [&](const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  // The other leaf kinds read nothing from the payload and are ignored.
  auto leaf = [&](const auto& e) {
    using T = std::decay_t<decltype(e)>;
    if constexpr (std::is_same_v<T, ScoreExpr::Field>) {
      add(e.name);
    } else if constexpr (std::is_same_v<T, ScoreExpr::StDistance>) {
      add(e.field);
    }
  };
  walk_leaves(expr, leaf, 0);
}

void collect_bm25_terms(const ScoreExpr& expr, Bm25TermSet& terms) {
  auto leaf = [&](const auto& e) {
    using T = std::decay_t<decltype(e)>;
    // Both kinds share one key, and k is left out of it: the maps hold the plain score, and the
    // normalising is done at evaluation, so Bm25 and Bm25Norm on the same field and query need one
    // map.
    if constexpr (std::is_same_v<T, ScoreExpr::Bm25> || std::is_same_v<T, ScoreExpr::Bm25Norm>) {
      // Looks up by view first, so the strings are copied only for a term that is new to the set.
      if (terms.find(Bm25TermView{e.field, e.query}) == terms.end()) terms.insert(Bm25TermKey{e.field, e.query});
    }
  };
  walk_leaves(expr, leaf, 0);
}

void collect_vector_terms(const ScoreExpr& expr, VectorTermSet& terms) {
  auto add = [&](VectorMetric metric, const std::string& field, const std::vector<float>& query) {
    // As with the BM25 terms, the field name and the query vector are copied only when the term is
    // not yet in the set.
    if (terms.find(VectorTermView{metric, field, query}) == terms.end())
      terms.insert(VectorTermKey{metric, field, query});
  };
  auto leaf = [&](const auto& e) {
    using T = std::decay_t<decltype(e)>;
    // Each kind must be paired with the same metric as in Evaluator::eval; a mismatch would fill a
    // map under one key and look it up under another, leaving the leaf at its missing value.
    if constexpr (std::is_same_v<T, ScoreExpr::VectorCosine>) {
      add(VectorMetric::Cosine, e.field, e.query);
    } else if constexpr (std::is_same_v<T, ScoreExpr::VectorL2>) {
      add(VectorMetric::L2, e.field, e.query);
    } else if constexpr (std::is_same_v<T, ScoreExpr::VectorDot>) {
      add(VectorMetric::Dot, e.field, e.query);
    } else if constexpr (std::is_same_v<T, ScoreExpr::VectorL1>) {
      add(VectorMetric::L1, e.field, e.query);
    }
  };
  walk_leaves(expr, leaf, 0);
}

float vector_distance(VectorMetric metric, std::span<const float> stored, std::span<const float> query) {
  // The qualifier selects the function of the outer namespace; the bare name would find this
  // function itself.
  return quendal::vector_distance(metric, stored, query);
}

}  // namespace quendal::query
