// The step pipeline over hand-built plans: sources and slicing, and graph
// hops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lib/database.h"
#include "query/exec/graph_steps.h"
#include "query/exec/pipeline.h"
#include "query/exec/step_predicate.h"
#include "test_support.h"

using namespace quendal;
using namespace quendal::query;
using namespace quendal::test_support;

namespace {

// ---- Sources and slicing.

TEST(PipelineSources, ReplaceTheListAsTheirKindSays) {
  Database db;
  put(db, "a", R"({"_collection":"c","f":2})");
  put(db, "b", R"({"_collection":"c","f":1})");
  put(db, "d", R"({"_collection":"d"})");
  put(db, "e", R"({})");

  EXPECT_EQ(run(db, {}), Slugs{});
  // An id that names no node is dropped without an error.
  EXPECT_EQ(run(db, {Step::One{h("x")}}), Slugs{});
  EXPECT_EQ(run(db, {Step::One{h("a")}}), Slugs{"a"});
  // Many drops the unknown id but keeps a repeated one, in the order given.
  EXPECT_EQ(run(db, {Step::Many{{h("a"), h("x"), h("a")}}}), (Slugs{"a", "a"}));
  // All is compared as a set, so its order is not fixed by this test. It also returns e, which
  // belongs to no collection.
  EXPECT_EQ(as_set(run(db, {Step::All{}})), as_set({"a", "b", "d", "e"}));
  EXPECT_EQ(run(db, {collection("c")}), (Slugs{"a", "b"}));
  EXPECT_EQ(run(db, {collection("nope")}), Slugs{});
  // A second Collection replaces the list and the scope.
  EXPECT_EQ(run(db, {collection("c"), collection("d")}), Slugs{"d"});
  // Without a source, filters, graph steps and sorts see an empty list.
  EXPECT_EQ(run(db, {Step::WhereEq{"f", 1}}), Slugs{});
  // Several nodes would pass this filter, so the empty result shows that a filter does not fall
  // back to scanning the database.
  EXPECT_EQ(run(db, {Step::WhereNeq{"f", 1}}), Slugs{});
  EXPECT_EQ(run(db, {Step::Forward{h("t")}}), Slugs{});
  EXPECT_EQ(run(db, {sort("f")}), Slugs{});
  EXPECT_EQ(run(db, {Step::Like{"f", "%"}}), Slugs{});
  // Row-shaping steps leave the list alone.
  EXPECT_EQ(run(db, {collection("c"), Step::ScoreProject{}, Step::Having{}, Step::Select{{"f"}}}),
            (Slugs{"a", "b"}));
}

TEST(PipelineSlicing, CutsTheListWithSaturatingCounts) {
  Database db;
  for (int i = 0; i < 5; ++i) put(db, "n" + std::to_string(i), R"({"_collection":"c"})");
  // With skip(3) and take(kMax), a plain 3 + kMax would wrap round to 2 and end the slice before
  // its start. The sum has to stop at the maximum for n3 and n4 to remain.
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    Plan tail;
    Slugs want;
  } cases[] = {
      {{skip(0)}, {"n0", "n1", "n2", "n3", "n4"}},
      {{take(5)}, {"n0", "n1", "n2", "n3", "n4"}},
      {{take(kMax)}, {"n0", "n1", "n2", "n3", "n4"}},
      {{skip(5)}, {}},
      {{skip(kMax)}, {}},
      {{take(0)}, {}},
      {{skip(1), take(2)}, {"n1", "n2"}},
      {{skip(3), take(kMax)}, {"n3", "n4"}},
      {{take(3), skip(1)}, {"n1", "n2"}},
  };
  for (const Case& c : cases) {
    // Each tail needs a source in front of it, as the steps would otherwise cut an empty list.
    Plan plan{collection("c")};
    plan.insert(plan.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(run(db, plan), c.want);
  }
}

TEST(PipelineSlicing, GroupedPlansLeaveOffsetAndLimitToTheRows) {
  Database db;
  put(db, "a", R"({"_collection":"c","f":3})");
  put(db, "b", R"({"_collection":"c","f":1})");
  put(db, "d", R"({"_collection":"c","f":2})");
  put(db, "e", R"({"_collection":"c","f":1})");
  // b and e tie at f = 1 and stay in put order, followed by d (2) and a (3).
  Slugs all_in_f_order{"b", "e", "d", "a"};
  // The text after the \x01 separator decides: a COUNT item makes the plan a grouped one, while
  // the plain field in the last check of this test does not.
  std::string count_alias = std::string("__AS__n") + '\x01' + "__AGG__COUNT__*";
  Plan plans[] = {
      {collection("c"), Step::GroupBy{{"f"}}, sort("f"), take(2)},
      {collection("c"), Step::Distinct{}, sort("f"), skip(1), take(2)},
      {collection("c"), sort("f"), Step::Select{{count_alias}}, take(2)},
      // Grouping that comes after the cut still counts: the rows are cut.
      {collection("c"), sort("f"), take(1), Step::Distinct{}},
  };
  // Each plan has a limit below four, yet all four nodes come back. Cutting them here would lose
  // members of groups before the rows are formed.
  for (const Plan& plan : plans) EXPECT_EQ(run(db, plan), all_in_f_order);
  // A plain alias does not group.
  EXPECT_EQ(run(db, {collection("c"), sort("f"), Step::Select{{std::string("__AS__n\x01") + "f"}}, take(2)}),
            (Slugs{"b", "e"}));
}

// ---- Graph steps.

class GraphSteps : public ::testing::Test {
 protected:
  // The nodes start without links. The framework builds a new fixture for each test, so links made
  // in one test do not reach another.
  void SetUp() override {
    for (const char* s : {"a", "b", "c", "d", "e"}) put(db, s, "{}");
  }
  // Puts a Many source before the tail, so that the graph step receives the start list as given,
  // repeats included.
  Slugs from(Plan tail, std::vector<std::string> start) {
    std::vector<uint64_t> ids;
    for (const auto& s : start) ids.push_back(h(s));
    Plan plan{Step::Many{ids}};
    plan.insert(plan.end(), tail.begin(), tail.end());
    return run(db, plan);
  }
  Database db;
};

TEST_F(GraphSteps, ForwardAndBackwardFollowOneTypeAndKeepEachNodeOnce) {
  (void)db.link("a", "b", "t");
  (void)db.link("a", "b", "t");
  (void)db.link("c", "b", "u");
  (void)db.link("a", "ghost", "t");
  // The doubled link and the doubled start still give b once. The link to ghost adds nothing,
  // since no node has that name.
  EXPECT_EQ(from({Step::Forward{h("t")}}, {"a", "a"}), Slugs{"b"});
  EXPECT_EQ(from({Step::Forward{h("v")}}, {"a"}), Slugs{});
  // c also links to b, but with type u, so it is left out.
  EXPECT_EQ(from({Step::Backward{h("t")}}, {"b"}), Slugs{"a"});
  EXPECT_EQ(from({Step::Forward{h("t")}}, {}), Slugs{});
}

TEST_F(GraphSteps, HopsReachesEveryTypeAndKeepsTheStart) {
  (void)db.link("a", "b", "t");
  (void)db.link("b", "c", "u");
  put(db, "x2", "{}");
  // After the removal the id of x2 names no node, so the zero-hop run below must not return it.
  db.remove("x2");
  EXPECT_EQ(from({Step::Hops{0}}, {"a", "a", "x2"}), Slugs{"a"});
  EXPECT_EQ(as_set(from({Step::Hops{1}}, {"a"})), as_set({"a", "b"}));
  // Five hops are more than the chain has; the walk ends at c. The second link has type u, so Hops
  // follows links whatever their type.
  EXPECT_EQ(as_set(from({Step::Hops{5}}, {"a"})), as_set({"a", "b", "c"}));
}

TEST_F(GraphSteps, HopsTypedReportsEachNodeAtItsFirstDepth) {
  (void)db.link("a", "b", "t");
  (void)db.link("b", "c", "t");
  (void)db.link("c", "d", "t");
  (void)db.link("d", "e", "t");
  // From a, the depths are b 1, c 2, d 3 and e 4. Both bounds are inclusive, so 2 to 3 gives c and
  // d.
  EXPECT_EQ(from({Step::HopsTyped{h("t"), 2, 3}}, {"a"}), (Slugs{"c", "d"}));
  // A minimum of 0 does not add the start node, unlike Hops, which keeps it.
  EXPECT_EQ(from({Step::HopsTyped{h("t"), 0, 1}}, {"a"}), Slugs{"b"});
  EXPECT_EQ(from({Step::HopsTyped{h("t"), 0, 0}}, {"a"}), Slugs{});
  // A minimum above the maximum is an empty range, not an error.
  EXPECT_EQ(from({Step::HopsTyped{h("t"), 3, 2}}, {"a"}), Slugs{});
}

TEST_F(GraphSteps, HopsTypedFindsItsWayBackAndListsInDiscoveryOrder) {
  (void)db.link("a", "b", "t");
  (void)db.link("b", "a", "t");
  // The start does not count as reached beforehand: b is found at depth 1 and a at depth 2. The
  // limit of 5 would allow more rounds of the loop, but each node is reported once.
  EXPECT_EQ(from({Step::HopsTyped{h("t"), 1, 5}}, {"a"}), (Slugs{"b", "a"}));

  // A second database is used because the loop between a and b would add results to the walks
  // below.
  Database db2;
  for (const char* s : {"a", "b", "c", "d", "e", "x"}) put(db2, s, "{}");
  (void)db2.link("a", "b", "t");
  (void)db2.link("a", "c", "t");
  (void)db2.link("x", "d", "t");
  (void)db2.link("a", "e", "u");
  // The starts are expanded in list order, and the links of each in the order they were made: b
  // and c from a, then d from x. The link to e has another type.
  EXPECT_EQ(run(db2, {Step::Many{{h("a"), h("x")}}, Step::HopsTyped{h("t"), 1, 1}}), (Slugs{"b", "c", "d"}));
  // A peer that names no node is a stepping stone but never reported.
  (void)db2.link("e", "ghost", "t");
  (void)db2.link("ghost", "d", "t");
  EXPECT_EQ(run(db2, {Step::One{h("e")}, Step::HopsTyped{h("t"), 1, 3}}), Slugs{"d"});
}

TEST_F(GraphSteps, LeavesAndRootsKeepIdsThatNameNoNode) {
  (void)db.link("a", "b", "t");
  // A leaf has no outgoing links and a root, in the next check, no incoming ones.
  EXPECT_EQ(from({Step::Leaves{}}, {"a", "b"}), Slugs{"b"});
  EXPECT_EQ(from({Step::Roots{}}, {"a", "b"}), Slugs{"a"});
  // No source lets an unknown id in, so the arm is called directly.
  std::vector<uint64_t> ids{h("a"), h("ghost"), h("b")};
  // The call edits ids in place. With false it looks at outgoing links: a has one and goes, while
  // b, which has only an incoming one, stays. ghost has no links at all, so it stays too.
  keep_without_edges(db, false, ids);
  EXPECT_EQ(ids, (std::vector<uint64_t>{h("ghost"), h("b")}));
}

}  // namespace
