// The capability table: what this build refuses, named by the SQL users
// write, found wherever it sits in a plan, and refused with the same text
// by query and by EXPLAIN ANALYZE.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/database.h"
#include "lib/session.h"
#include "query/plan/capability.h"

using namespace quendal;
using namespace quendal::query;

namespace {

using E = ScoreExpr;
E lit(double v) { return E::Lit{v}; }
E div(E a, E b) { return E::Div{std::move(a), std::move(b)}; }
E neg(E a) { return E::Neg{std::move(a)}; }
E add(E a, E b) { return E::Add{std::move(a), std::move(b)}; }
E mul(E a, E b) { return E::Mul{std::move(a), std::move(b)}; }

TEST(CapabilityTable, NamesTheFirstScoreLeafThatCannotBeEvaluated) {
  struct {
    E expr;
    const char* name;  // nullptr: evaluable
  } cases[] = {
      {E::Bm25{"f", "q"}, "BM25"},
      {E::Bm25Norm{"f", "q", 1.0}, "BM25_NORM"},
      {E::SearchScore{"q"}, "SEARCH_SCORE"},
      {E::VectorCosine{"f", {1}}, nullptr},
      {E::VectorL2{"f", {1}}, nullptr},
      {E::VectorDot{"f", {1}}, nullptr},
      {E::VectorL1{"f", {1}}, nullptr},
      {E::StDistance{"f", 1, 2}, "ST_DISTANCE"},
      {add(E::Field{"x"}, neg(div(E::VectorL1{"f", {1}}, E::Bm25{"f", "q"}))), "BM25"},
      {add(E::Field{"x"}, mul(lit(2), neg(lit(1)))), nullptr},
  };
  for (const auto& c : cases) {
    auto name = first_refused_score_name(c.expr);
    if (c.name == nullptr) {
      EXPECT_FALSE(name.has_value());
    } else {
      EXPECT_EQ(name, std::optional<std::string_view>(c.name));
    }
  }
}

TEST(CapabilityTable, FindsRefusedPartsInsideStepsAndItems) {
  auto select = [](std::string item) { return std::vector<Step>{Step::Select{{std::move(item)}}}; };
  EXPECT_EQ(first_refused_name(select("__ST_Centroid__geom")), std::optional<std::string_view>("ST_CENTROID"));
  EXPECT_EQ(first_refused_name(select("__AS__c\x01__ST_Centroid__")), std::optional<std::string_view>("ST_CENTROID"));
  for (const char* item : {"price", "__ST_AsGeoJSON__g", "__FUNC__NOW__", "__AGG__SUM__x", "__CASE__{}"})
    EXPECT_FALSE(first_refused_name(select(item)).has_value()) << item;
  // Nested lists come before the steps after them.
  std::vector<Step> plan{Step::WhereNot{Box<Step>(Step::SearchFilter{"q", std::nullopt})},
                         Step::Bm25Filter{"f", "q", 0}};
  EXPECT_EQ(first_refused_name(plan), std::optional<std::string_view>("SEARCH"));
  EXPECT_FALSE(first_refused_name(std::vector<Step>{Step::SortByVector{"v", {1}, VectorMetric::L1},
                                                    Step::VectorNear{"v", {1}, 1}})
                   .has_value());
  EXPECT_EQ(refusal("BM25").message, "invalid value: BM25 is not supported yet");
}

struct RefusedSql {
  const char* sql;
  const char* error;
};

void PrintTo(const RefusedSql& c, std::ostream* os) { *os << c.sql; }

class RefusedForms : public ::testing::TestWithParam<RefusedSql> {};

// Each form is refused with its exact text by query, and by EXPLAIN
// ANALYZE, which runs the query.
TEST_P(RefusedForms, AreRefusedByQueryAndExplainAnalyze) {
  Database db;
  ASSERT_TRUE(db.put("users/a", R"({"_collection":"users","name":"a"})").ok());
  auto rows = session::query(db, GetParam().sql);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message, GetParam().error);
  auto explained = session::explain(db, GetParam().sql, true);
  ASSERT_FALSE(explained.ok());
  EXPECT_EQ(explained.error().message, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    EveryRow, RefusedForms,
    ::testing::Values(
        RefusedSql{"SELECT name FROM users WHERE ST_DWITHIN(geom, POINT(1.0 2.0), 10)",
                   "invalid value: ST_DWITHIN is not supported yet"},
        RefusedSql{"SELECT name FROM users WHERE NOT ST_DWITHIN(geom, POINT(1.0 2.0), 10)",
                   "invalid value: ST_DWITHIN is not supported yet"},
        RefusedSql{"SELECT name FROM users WHERE ST_CONTAINS(geom, POINT(1.0 2.0))",
                   "invalid value: ST_CONTAINS is not supported yet"},
        RefusedSql{"SELECT name FROM users WHERE ST_WITHIN(geom, POLYGON((0 0, 1 0, 1 1, 0 0)))",
                   "invalid value: ST_WITHIN is not supported yet"},
        RefusedSql{"SELECT name FROM users WHERE ST_INTERSECTS(geom, POLYGON((0 0, 1 0, 1 1, 0 0)))",
                   "invalid value: ST_INTERSECTS is not supported yet"},
        RefusedSql{"SELECT name FROM users WHERE ST_DISTANCE(geom, POINT(1 2), 500)",
                   "invalid value: ST_DISTANCE is not supported yet"},
        RefusedSql{"SELECT name FROM users WHERE ST_LENGTH(geom, 5)", "invalid value: ST_LENGTH is not supported yet"},
        RefusedSql{"SELECT name FROM users WHERE ST_PERIMETER(geom, 5)",
                   "invalid value: ST_PERIMETER is not supported yet"},
        RefusedSql{"SELECT name FROM users WHERE ST_AREA(geom, 5)", "invalid value: ST_AREA is not supported yet"},
        RefusedSql{"SELECT name FROM users WHERE NOT VECTOR_NEAR(v, [1.0, 2.0], 3)",
                   "invalid value: step `VectorNear` cannot be used inside NOT, OR or HAVING"},
        RefusedSql{"SELECT name FROM users WHERE SEARCH('ann')", "invalid value: SEARCH is not supported yet"},
        RefusedSql{"SELECT name FROM users WHERE BM25(name, 'ann') > 1", "invalid value: BM25 is not supported yet"},
        RefusedSql{"SELECT name, BM25(name, 'ann') AS s FROM users", "invalid value: BM25 is not supported yet"},
        RefusedSql{"SELECT ST_CENTROID(geom) FROM users", "invalid value: ST_CENTROID is not supported yet"},
        RefusedSql{"SELECT a.name FROM MATCH (a:users)", "invalid value: MATCH queries are not supported yet"},
        RefusedSql{"SELECT p FROM MATCH shortest((a)-[*]->(b))",
                   "invalid value: shortest-path queries are not supported yet"},
        RefusedSql{"SELECT u.name FROM users AS u, orders AS o",
                   "invalid value: queries over several FROM sources are not supported yet"},
        RefusedSql{"SHOW TABLES", "invalid value: SHOW statements are not supported yet"}));

}  // namespace
