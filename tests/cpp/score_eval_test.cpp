// Score expressions: arithmetic with the zero-divisor rule, member reads,
// score map lookups keyed by the query vector, term collection, vector
// distances.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "lib/database.h"
#include "query/exec/score_eval.h"

using namespace quendal;
using namespace quendal::query;

namespace {

using E = ScoreExpr;

// These builders take operands by value and move them into the node, so add(lit(1), mul(lit(2),
// lit(3))) reads like 1 + 2 * 3.
E lit(double v) { return E::Lit{v}; }
E div(E a, E b) { return E::Div{std::move(a), std::move(b)}; }
E neg(E a) { return E::Neg{std::move(a)}; }
E add(E a, E b) { return E::Add{std::move(a), std::move(b)}; }
E mul(E a, E b) { return E::Mul{std::move(a), std::move(b)}; }

// The score maps start empty and are filled by hand, so a test decides exactly which nodes have a
// score without running a search.
struct Scores {
  Database db;
  Bm25ScoreMaps bm25;
  VectorScoreMaps vectors;

  double eval(const E& e, const char* payload = "{}", uint64_t node = 1) {
    auto p = json::parse(payload);
    // An ASSERT cannot be used in a function that returns a value. The parsed payload is
    // dereferenced next in any case, so callers must pass valid JSON.
    EXPECT_TRUE(p.ok());
    return eval_score_expr(e, node, *p, db, bm25, vectors);
  }
};

TEST(ScoreExpression, ArithmeticAndZeroDivisors) {
  Scores s;
  EXPECT_EQ(s.eval(div(lit(1), lit(0))), 0.0);
  // Negating 0 gives -0.0, which compares equal to 0, so the zero-divisor rule covers it. Plain
  // floating-point division would give minus infinity here and NaN for 0/0.
  EXPECT_EQ(s.eval(div(lit(1), neg(lit(0)))), 0.0);
  EXPECT_EQ(s.eval(div(lit(0), lit(0))), 0.0);
  EXPECT_EQ(s.eval(div(lit(1), lit(4))), 0.25);
  // NaN is not equal to 0, so the rule does not apply and the NaN carries through.
  EXPECT_TRUE(std::isnan(s.eval(div(lit(1), lit(std::nan(""))))));
  EXPECT_EQ(s.eval(add(lit(1), mul(lit(2), lit(3)))), 7.0);
  EXPECT_EQ(s.eval(E::Sub{lit(1), lit(3)}), -2.0);
  EXPECT_EQ(s.eval(neg(lit(2))), -2.0);
}

TEST(ScoreExpression, FieldReadsNumbersOnly) {
  Scores s;
  E field = E::Field{"v"};
  // Nothing is converted: the string "5" is not 5 and true is not 1. Only a direct member counts,
  // so the v inside x is not found, and an array payload has no members to read.
  for (const char* doc : {R"({"v":"5"})", R"({"v":true})", R"({"v":null})", "{}", "[]", R"({"x":{"v":3}})"})
    EXPECT_EQ(s.eval(field, doc), 0.0) << doc;
  EXPECT_EQ(s.eval(field, R"({"v":7})"), 7.0);
  EXPECT_EQ(s.eval(field, R"({"v":-2.5})"), -2.5);
}

TEST(ScoreExpression, Bm25LeavesLookTheirMapUp) {
  Scores s;
  s.bm25[Bm25TermKey{"body", "cat"}] = {{1, 1.0}, {2, 3.0}};
  E norm = E::Bm25Norm{"body", "cat", 1.0};
  // The normalised score is s / (s + k). With k = 1, node 1 gives 1 / (1 + 1) = 0.5 and node 2
  // gives 3 / (3 + 1) = 0.75.
  EXPECT_EQ(s.eval(norm, "{}", 1), 0.5);
  EXPECT_EQ(s.eval(norm, "{}", 2), 0.75);
  EXPECT_EQ(s.eval(norm, "{}", 3), 0.0);                          // no entry for the node
  EXPECT_EQ(s.eval(E::Bm25Norm{"title", "cat", 1.0}), 0.0);       // no map for the pair
  EXPECT_EQ(s.eval(E::Bm25{"body", "dog"}), 0.0);
  EXPECT_EQ(s.eval(E::Bm25{"body", "cat"}, "{}", 2), 3.0);
}

TEST(ScoreExpression, VectorLeavesAreKeyedByTheirQueryVector) {
  Scores s;
  E a = E::VectorCosine{"emb", {1.0f, 0.0f}};
  E b = E::VectorCosine{"emb", {0.0f, 1.0f}};
  E both = add(a, mul(b, lit(10)));
  VectorTermSet terms;
  collect_vector_terms(both, terms);
  collect_vector_terms(a, terms);
  // The sum holds both leaves and the second call adds a again, yet equal field, metric and query
  // vector make one key, so two remain.
  ASSERT_EQ(terms.size(), 2u);
  // The score is chosen by the key's own query vector, so the test does not depend on the order of
  // the set.
  for (const VectorTermKey& key : terms) s.vectors[key] = {{7, key.query[0] == 1.0f ? 0.25f : 0.5f}};
  EXPECT_EQ(s.eval(a, "{}", 7), 0.25);
  EXPECT_EQ(s.eval(b, "{}", 7), 0.5);
  // 0.25 + 0.5 * 10 = 5.25; these values are exact in binary, so no tolerance is needed.
  EXPECT_EQ(s.eval(both, "{}", 7), 5.25);
  // Node 8 has no vector: the lowest similarity.
  EXPECT_EQ(s.eval(b, "{}", 8), std::numeric_limits<double>::lowest());
  // Same vector, other metric: another key, which has no map.
  EXPECT_EQ(s.eval(E::VectorDot{"emb", {1.0f, 0.0f}}, "{}", 7), std::numeric_limits<double>::lowest());
}

// A node without a vector is the farthest: the largest distance, the
// lowest similarity, whether the field has no map or the map no entry for
// the node; a stored value, 0 included, is read as it is.
TEST(ScoreExpression, VectorLeavesOfANodeWithoutAVectorAreTheFarthest) {
  constexpr double kLargest = std::numeric_limits<double>::max();
  constexpr double kLowest = std::numeric_limits<double>::lowest();
  struct Case {
    E leaf;
    double missing;
  };
  const std::vector<float> q = {1.0f, 0.0f};
  // For a similarity a higher value is nearer, so missing means the lowest double; for a distance
  // a lower value is nearer, so missing means the largest.
  const Case cases[] = {{E::VectorCosine{"emb", q}, kLowest}, {E::VectorDot{"emb", q}, kLowest},
                        {E::VectorL2{"emb", q}, kLargest}, {E::VectorL1{"emb", q}, kLargest}};
  for (const Case& c : cases) {
    // A new fixture for each leaf keeps the no-map check from finding a map left by the previous
    // case.
    Scores s;
    const std::string name(score_expr_name(c.leaf.index()));
    EXPECT_EQ(s.eval(c.leaf, "{}", 7), c.missing) << name << ": no map";
    VectorTermSet terms;
    collect_vector_terms(c.leaf, terms);
    // A single leaf yields a single key, so the first one is the key the evaluator will look up.
    s.vectors[*terms.begin()] = {{7, 0.0f}, {8, 2.5f}};
    EXPECT_EQ(s.eval(c.leaf, "{}", 7), 0.0) << name;
    EXPECT_EQ(s.eval(c.leaf, "{}", 8), 2.5) << name;
    EXPECT_EQ(s.eval(c.leaf, "{}", 9), c.missing) << name << ": no entry";
    // Arithmetic takes the value as the number it is.
    EXPECT_EQ(s.eval(add(c.leaf, lit(1)), "{}", 9), c.missing) << name;
    // Doubling overflows to infinity of the same sign on both sides, so they still match. The 1
    // added just above is lost in rounding at this magnitude.
    EXPECT_EQ(s.eval(mul(c.leaf, lit(2)), "{}", 9), c.missing * 2) << name;
  }
}

TEST(ScoreExpression, Bm25TermsAreCollectedOncePerFieldAndQuery) {
  E e = add(E::Bm25{"body", "cat"}, mul(E::Bm25Norm{"body", "cat", 2.0}, E::Bm25{"title", "cat"}));
  Bm25TermSet terms;
  collect_bm25_terms(e, terms);
  collect_bm25_terms(E::Bm25{"body", "cat"}, terms);
  // The constant 2.0 of the normalised leaf is not part of the key, so it shares one entry with
  // the plain leaf on body and cat. The set is ordered, with body before title.
  ASSERT_EQ(terms.size(), 2u);
  EXPECT_EQ(terms.begin()->field, "body");
  EXPECT_EQ(std::next(terms.begin())->field, "title");
  VectorTermSet none;
  collect_vector_terms(e, none);
  EXPECT_TRUE(none.empty());
}

TEST(ScoreExpression, DeepTreesDoNotExhaustTheStack) {
  E e = lit(1);
  for (int i = 0; i < 5000; ++i) e = neg(std::move(e));
  Scores s;
  // An even number of negations would give 1, so NaN shows that evaluation gave up at a depth
  // limit instead of recursing to the bottom.
  EXPECT_TRUE(std::isnan(s.eval(e)));
  Bm25TermSet terms;
  collect_bm25_terms(e, terms);
  EXPECT_TRUE(terms.empty());
  E shallow = lit(1);
  // 256 levels are still evaluated in full, and their even count brings back 1.
  for (int i = 0; i < 256; ++i) shallow = neg(std::move(shallow));
  EXPECT_EQ(s.eval(shallow), 1.0);
}

struct DistanceCase {
  VectorMetric metric;
  std::vector<float> stored;
  std::vector<float> query;
  float expected;
};

class VectorDistance : public ::testing::TestWithParam<DistanceCase> {};

// Elements past the shorter length are ignored, whichever side is longer.
TEST_P(VectorDistance, ComparesTheCommonPrefix) {
  const DistanceCase& c = GetParam();
  EXPECT_NEAR(vector_distance(c.metric, c.stored, c.query), c.expected, 1e-6f);
}

// Smaller means nearer for every metric. L2 is the squared distance: (3 - 5)^2 = 4, not 2. Dot is
// negated: -(1 + 2 + 3) = -6. Cosine is 1 minus the cosine, so it runs from 0 for parallel to 2
// for opposite vectors, and a zero or empty vector counts as 1. In the last case the lengths too
// must come from the common prefix, or the trailing nines would move the result away from 0.
INSTANTIATE_TEST_SUITE_P(
    Metrics, VectorDistance,
    ::testing::Values(DistanceCase{VectorMetric::Cosine, {1, 2}, {2, 4}, 0.0f},
                      DistanceCase{VectorMetric::Cosine, {1, 2}, {-1, -2}, 2.0f},
                      DistanceCase{VectorMetric::Cosine, {1, 0}, {0, 1}, 1.0f},
                      DistanceCase{VectorMetric::Cosine, {0, 0}, {1, 1}, 1.0f},
                      DistanceCase{VectorMetric::Cosine, {}, {1, 1}, 1.0f},
                      DistanceCase{VectorMetric::L2, {}, {}, 0.0f}, DistanceCase{VectorMetric::Dot, {}, {1}, 0.0f},
                      DistanceCase{VectorMetric::L1, {}, {}, 0.0f},
                      DistanceCase{VectorMetric::L2, {1, 2, 3}, {1, 2, 5, 9, 9}, 4.0f},
                      DistanceCase{VectorMetric::L1, {1, 2, 3, 7, 7}, {0, 2, 5}, 3.0f},
                      DistanceCase{VectorMetric::Dot, {1, 2, 3}, {1, 1, 1, 5, 5}, -6.0f},
                      DistanceCase{VectorMetric::Cosine, {1, 0, 0}, {1, 0, 0, 9, 9}, 0.0f}));

TEST(ScoreExpression, GeodesicDistanceToAMember) {
  Scores s;
  const char* payload = R"({"geometry":{"type":"Point","coordinates":[1,0]},"line":{"type":"LineString",
                           "coordinates":[[5,5],[0,1]]},"n":3})";
  // GeoJSON stores longitude first, so [1,0] lies one degree east on the equator. The line is
  // measured to its end [0,1], one degree north; that degree is shorter because the earth is
  // modelled as an ellipsoid.
  EXPECT_NEAR(s.eval(E::StDistance{"geometry", 0, 0}, payload), 111319.491, 0.001);
  EXPECT_NEAR(s.eval(E::StDistance{"line", 0, 0}, payload), 110574.389, 0.001);
  constexpr double kLargest = std::numeric_limits<double>::max();
  // Whatever cannot be measured counts as farthest: an absent member, a member that is no
  // geometry, a NaN coordinate in the query, or a payload that is not an object.
  EXPECT_EQ(s.eval(E::StDistance{"missing", 0, 0}, payload), kLargest);
  EXPECT_EQ(s.eval(E::StDistance{"n", 0, 0}, payload), kLargest);
  EXPECT_EQ(s.eval(E::StDistance{"geometry", std::nan(""), 0}, payload), kLargest);
  EXPECT_EQ(s.eval(E::StDistance{"geometry", 0, 0}, "[1]"), kLargest);
}

}  // namespace
