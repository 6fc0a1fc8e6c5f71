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
      {E::Bm25{"f", "q"}, nullptr},
      {E::Bm25Norm{"f", "q", 1.0}, nullptr},
      {E::SearchScore{"q"}, nullptr},
      {E::VectorCosine{"f", {1}}, nullptr},
      {E::VectorL2{"f", {1}}, nullptr},
      {E::VectorDot{"f", {1}}, nullptr},
      {E::VectorL1{"f", {1}}, nullptr},
      {E::StDistance{"f", 1, 2}, nullptr},
      {add(E::Field{"x"}, neg(div(E::VectorL1{"f", {1}}, E::Bm25{"f", "q"}))), nullptr},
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
  for (const char* item : {"price", "__ST_AsGeoJSON__g", "__ST_Centroid__geom", "__FUNC__NOW__", "__AGG__SUM__x",
                           "__CASE__{}"})
    EXPECT_FALSE(first_refused_name(select(item)).has_value()) << item;
  // No step kind is refused, wherever it stands.
  std::vector<Step> plan{Step::WhereNot{Box<Step>(Step::VectorNear{"v", {1}, 1})}, Step::Bm25Filter{"f", "q", 0},
                         Step::SortByVector{"v", {1}, VectorMetric::L1}};
  EXPECT_FALSE(first_refused_name(plan).has_value());
  EXPECT_EQ(refusal("VECTOR_NEAR").message, "invalid value: VECTOR_NEAR is not supported yet");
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
        RefusedSql{"SELECT name FROM users WHERE NOT VECTOR_NEAR(v, [1.0, 2.0], 3)",
                   "invalid value: step `VectorNear` cannot be used inside NOT, OR or HAVING"}));

}  // namespace
