// The row test of HAVING and the plans the pipeline refuses, by the
// pipeline and through the session's query and EXPLAIN ANALYZE.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lib/database.h"
#include "lib/session.h"
#include "query/exec/graph_steps.h"
#include "query/exec/pipeline.h"
#include "query/exec/step_predicate.h"
#include "test_support.h"

using namespace quendal;
using namespace quendal::query;
using namespace quendal::test_support;

namespace {

// ---- The row test of HAVING.

TEST(RowPredicate, DecidesEveryFilterKindOnARow) {
  json::Object row{{"count", 3}, {"city", "Oslo"}};
  json::Value r(row);
  struct Case {
    Step step;
    bool want;
  } cases[] = {
      {Step::WhereBetween{"count", 2, 5}, true},
      {Step::WhereBetween{"count", 4, 5}, false},
      {Step::WhereIn{"count", {1.0, 3.0}}, true},
      {Step::WhereIn{"count", {"3"}}, false},
      {Step::Like{"city", "O%"}, true},
      {Step::Like{"city", "OSL"}, false},
      {Step::Like{"city", "o%", true}, true},
      {not_(Step::WhereBetween{"count", 2, 5}), false},
      {Step::WhereEq{"count", 3.0}, true},
      {Step::WhereNeq{"missing", 1}, true},
      {Step::WhereIsNull{"missing", false}, true},
      {Step::WhereOr{{{Step::WhereGt{"count", 5}}, {Step::Like{"city", "%sl%"}}}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(eval_step_predicate_row(r, c.step), c.want) << step_name(c.step.index());
}

// ---- Refusals.

TEST(PlanRefusals, StepsDecidedOnlyOverAListStayOutOfNotOrAndHaving) {
  Database db;
  for (int i = 0; i < 3; ++i) put(db, "n" + std::to_string(i), R"({"_collection":"c","p":1})");
  // Spatial steps are decided node by node under NOT and OR, but a group
  // row has no geometry.
  for (Step spatial : {Step(Step::StDWithin{1, 2, 3}), Step(Step::StArea{"g", 1})}) {
    EXPECT_TRUE(run_steps(db, Plan{collection("c"), not_(spatial)}).ok());
    Result<std::vector<uint64_t>> r = run_steps(db, Plan{collection("c"), Step::Having{{spatial}}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "invalid value: step `" + std::string(step_name(spatial.index())) +
                                     "` cannot be used inside NOT, OR or HAVING");
  }
  // The text filters are decided node by node under NOT and OR, but a
  // HAVING row is a group.
  for (Step text : {Step(Step::SearchFilter{"q", std::nullopt}), Step(Step::Bm25Filter{"f", "q", 0})}) {
    EXPECT_TRUE(run_steps(db, Plan{collection("c"), not_(text)}).ok());
    Result<std::vector<uint64_t>> r = run_steps(db, Plan{collection("c"), Step::Having{{text}}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "invalid value: step `" + std::string(step_name(text.index())) +
                                     "` cannot be used inside NOT, OR or HAVING");
  }
  for (Step inner : {Step(Step::Forward{h("t")}), Step(collection("c")), Step(sort("p")), Step(take(1)),
                     Step(Step::VectorNear{"v", {1.0f}, 3})}) {
    Result<std::vector<uint64_t>> r = run_steps(db, Plan{collection("c"), not_(inner)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "invalid value: step `" + std::string(step_name(inner.index())) +
                                     "` cannot be used inside NOT, OR or HAVING");
  }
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
    NotOrHaving, RefusedForms,
    ::testing::Values(
        RefusedSql{"SELECT name FROM users WHERE NOT VECTOR_NEAR(v, [1.0, 2.0], 3)",
                   "invalid value: step `VectorNear` cannot be used inside NOT, OR or HAVING"}));

}  // namespace
