// The step pipeline over hand-built plans: sources and slicing, graph
// hops, field filters (one table, run by scan and through an index), LIKE,
// sorting, set operations, the row predicate and the refused plans.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/hash.h"
#include "lib/database.h"
#include "query/exec/graph_steps.h"
#include "query/exec/pipeline.h"
#include "query/exec/step_predicate.h"

using namespace quendal;
using namespace quendal::query;

namespace {

using Plan = std::vector<Step>;
using Slugs = std::vector<std::string>;

uint64_t h(std::string_view s) { return seahash(s); }

void put(Database& db, std::string_view slug, std::string_view body) {
  ASSERT_TRUE(db.put(slug, body).ok()) << slug << " " << body;
}

Slugs slugs_of(const Database& db, const std::vector<uint64_t>& ids) {
  Slugs out;
  for (uint64_t id : ids) {
    const NodeData* n = db.resolve_node(id);
    out.push_back(n ? std::string(n->slug()) : "?" + std::to_string(id));
  }
  return out;
}

Slugs run(const Database& db, const Plan& plan) {
  Result<std::vector<uint64_t>> r = run_steps(db, plan);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? slugs_of(db, *r) : Slugs{"<error>"};
}

std::multiset<std::string> as_set(const Slugs& s) { return {s.begin(), s.end()}; }

Step collection(std::string_view name) { return Step::Collection{h(name)}; }
Step take(uint64_t n) { return Step::Take{n}; }
Step skip(uint64_t n) { return Step::Skip{n}; }
Step not_(Step inner) { return Step::WhereNot{Box<Step>(std::move(inner))}; }
Step sort(std::string field, bool ascending = true) { return Step::Sort{{{std::move(field), ascending}}}; }

// ---- Sources and slicing.

TEST(PipelineSources, ReplaceTheListAsTheirKindSays) {
  Database db;
  put(db, "a", R"({"_collection":"c","f":2})");
  put(db, "b", R"({"_collection":"c","f":1})");
  put(db, "d", R"({"_collection":"d"})");
  put(db, "e", R"({})");

  EXPECT_EQ(run(db, {}), Slugs{});
  EXPECT_EQ(run(db, {Step::One{h("x")}}), Slugs{});
  EXPECT_EQ(run(db, {Step::One{h("a")}}), Slugs{"a"});
  EXPECT_EQ(run(db, {Step::Many{{h("a"), h("x"), h("a")}}}), (Slugs{"a", "a"}));
  EXPECT_EQ(as_set(run(db, {Step::All{}})), as_set({"a", "b", "d", "e"}));
  EXPECT_EQ(run(db, {collection("c")}), (Slugs{"a", "b"}));
  EXPECT_EQ(run(db, {collection("nope")}), Slugs{});
  // A second Collection replaces the list and the scope.
  EXPECT_EQ(run(db, {collection("c"), collection("d")}), Slugs{"d"});
  // Without a source, filters, graph steps and sorts see an empty list.
  EXPECT_EQ(run(db, {Step::WhereEq{"f", 1}}), Slugs{});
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
  Slugs all_in_f_order{"b", "e", "d", "a"};
  std::string count_alias = std::string("__AS__n") + '\x01' + "__AGG__COUNT__*";
  Plan plans[] = {
      {collection("c"), Step::GroupBy{{"f"}}, sort("f"), take(2)},
      {collection("c"), Step::Distinct{}, sort("f"), skip(1), take(2)},
      {collection("c"), sort("f"), Step::Select{{count_alias}}, take(2)},
      // Grouping that comes after the cut still counts: the rows are cut.
      {collection("c"), sort("f"), take(1), Step::Distinct{}},
  };
  for (const Plan& plan : plans) EXPECT_EQ(run(db, plan), all_in_f_order);
  // A plain alias does not group.
  EXPECT_EQ(run(db, {collection("c"), sort("f"), Step::Select{{std::string("__AS__n\x01") + "f"}}, take(2)}),
            (Slugs{"b", "e"}));
}

// ---- Graph steps.

class GraphSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* s : {"a", "b", "c", "d", "e"}) put(db, s, "{}");
  }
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
  db.link("a", "b", "t");
  db.link("a", "b", "t");
  db.link("c", "b", "u");
  db.link("a", "ghost", "t");
  EXPECT_EQ(from({Step::Forward{h("t")}}, {"a", "a"}), Slugs{"b"});
  EXPECT_EQ(from({Step::Forward{h("v")}}, {"a"}), Slugs{});
  EXPECT_EQ(from({Step::Backward{h("t")}}, {"b"}), Slugs{"a"});
  EXPECT_EQ(from({Step::Forward{h("t")}}, {}), Slugs{});
}

TEST_F(GraphSteps, HopsReachesEveryTypeAndKeepsTheStart) {
  db.link("a", "b", "t");
  db.link("b", "c", "u");
  put(db, "x2", "{}");
  db.remove("x2");
  EXPECT_EQ(from({Step::Hops{0}}, {"a", "a", "x2"}), Slugs{"a"});
  EXPECT_EQ(as_set(from({Step::Hops{1}}, {"a"})), as_set({"a", "b"}));
  EXPECT_EQ(as_set(from({Step::Hops{5}}, {"a"})), as_set({"a", "b", "c"}));
}

TEST_F(GraphSteps, HopsTypedReportsEachNodeAtItsFirstDepth) {
  db.link("a", "b", "t");
  db.link("b", "c", "t");
  db.link("c", "d", "t");
  db.link("d", "e", "t");
  EXPECT_EQ(from({Step::HopsTyped{h("t"), 2, 3}}, {"a"}), (Slugs{"c", "d"}));
  EXPECT_EQ(from({Step::HopsTyped{h("t"), 0, 1}}, {"a"}), Slugs{"b"});
  EXPECT_EQ(from({Step::HopsTyped{h("t"), 0, 0}}, {"a"}), Slugs{});
  EXPECT_EQ(from({Step::HopsTyped{h("t"), 3, 2}}, {"a"}), Slugs{});
}

TEST_F(GraphSteps, HopsTypedFindsItsWayBackAndListsInDiscoveryOrder) {
  db.link("a", "b", "t");
  db.link("b", "a", "t");
  EXPECT_EQ(from({Step::HopsTyped{h("t"), 1, 5}}, {"a"}), (Slugs{"b", "a"}));

  Database db2;
  for (const char* s : {"a", "b", "c", "d", "e", "x"}) put(db2, s, "{}");
  db2.link("a", "b", "t");
  db2.link("a", "c", "t");
  db2.link("x", "d", "t");
  db2.link("a", "e", "u");
  EXPECT_EQ(run(db2, {Step::Many{{h("a"), h("x")}}, Step::HopsTyped{h("t"), 1, 1}}), (Slugs{"b", "c", "d"}));
  // A peer that names no node is a stepping stone but never reported.
  db2.link("e", "ghost", "t");
  db2.link("ghost", "d", "t");
  EXPECT_EQ(run(db2, {Step::One{h("e")}, Step::HopsTyped{h("t"), 1, 3}}), Slugs{"d"});
}

TEST_F(GraphSteps, LeavesAndRootsKeepIdsThatNameNoNode) {
  db.link("a", "b", "t");
  EXPECT_EQ(from({Step::Leaves{}}, {"a", "b"}), Slugs{"b"});
  EXPECT_EQ(from({Step::Roots{}}, {"a", "b"}), Slugs{"a"});
  // No source lets an unknown id in, so the arm is called directly.
  std::vector<uint64_t> ids{h("a"), h("ghost"), h("b")};
  keep_without_edges(db, false, ids);
  EXPECT_EQ(ids, (std::vector<uint64_t>{h("ghost"), h("b")}));
}

// ---- Field filters: one table, by scan and through an index.

struct FilterCase {
  const char* name;
  Step step;
  std::vector<std::string> want;
  // Answered by an index on p without reading a payload.
  bool indexed = false;
};

// Members of c by their value of p ("-" lacks p); "o" is in another
// collection but reachable by the edge type t from "hub".
const std::pair<const char*, const char*> kFilterNodes[] = {
    {"int1", R"({"p":1})"},          {"flt1", R"({"p":1.0})"},
    {"big", R"({"p":9007199254740993})"}, {"txt5", R"({"p":"5"})"},
    {"txt10", R"({"p":"10"})"},      {"yes", R"({"p":true})"},
    {"nul", R"({"p":null})"},        {"miss", R"({})"},
    {"arr1", R"({"p":[1]})"},        {"arrf", R"({"p":[1.0]})"},
    {"arr2", R"({"p":[2]})"},        {"tags", R"({"p":["y","z","x"]})"},
    {"xy", R"({"p":"xy"})"},         {"tagx", R"({"p":["x"]})"},
    {"neg0", R"({"p":-0.0})"},       {"zero", R"({"p":0})"},
    {"a", R"({"p":"a"})"},           {"seven", R"({"p":7})"},
    {"obj", R"({"p":{"q":1}})"},
};

std::vector<FilterCase> filter_cases() {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  json::Array one{json::Value(1)};
  return {
      {"eq_number_kinds", Step::WhereEq{"p", 1}, {"int1", "flt1"}, true},
      {"eq_beyond_2_53", Step::WhereEq{"p", 9007199254740992.0}, {"big"}, true},
      {"eq_array_by_kind", Step::WhereEq{"p", json::Value(one)}, {"arr1"}},
      {"eq_zero_both_signs", Step::WhereEq{"p", 0}, {"neg0", "zero"}, true},
      {"eq_null_not_missing", Step::WhereEq{"p", nullptr}, {"nul"}},
      {"eq_text", Step::WhereEq{"p", "5"}, {"txt5"}, true},
      {"neq_keeps_missing_and_text",
       Step::WhereNeq{"p", 5},
       {"int1", "flt1", "big", "txt5", "txt10", "yes", "nul", "miss", "arr1", "arrf", "arr2", "tags", "xy",
        "tagx", "neg0", "zero", "a", "seven", "obj"}},
      {"neq_null",
       Step::WhereNeq{"p", nullptr},
       {"int1", "flt1", "big", "txt5", "txt10", "yes", "miss", "arr1", "arrf", "arr2", "tags", "xy", "tagx",
        "neg0", "zero", "a", "seven", "obj"}},
      {"gt_numbers_only", Step::WhereGt{"p", 3}, {"big", "seven"}, true},
      {"gt_nan", Step::WhereGt{"p", kNaN}, {}, true},
      {"lt_numbers_only", Step::WhereLt{"p", 3}, {"int1", "flt1", "neg0", "zero"}, true},
      {"lte_zero", Step::WhereLte{"p", 0}, {"neg0", "zero"}, true},
      {"gte_neg_zero", Step::WhereGte{"p", -0.0}, {"int1", "flt1", "big", "neg0", "zero", "seven"}, true},
      {"gt_neg_inf", Step::WhereGt{"p", -INFINITY}, {"int1", "flt1", "big", "neg0", "zero", "seven"}, true},
      {"between", Step::WhereBetween{"p", 1, 7}, {"int1", "flt1", "seven"}, true},
      {"between_reversed", Step::WhereBetween{"p", 5, 1}, {}, true},
      {"between_nan", Step::WhereBetween{"p", kNaN, 9}, {}, true},
      {"in_mixed", Step::WhereIn{"p", {1.0, "a"}}, {"int1", "flt1", "a"}, true},
      {"in_empty", Step::WhereIn{"p", {}}, {}, true},
      {"in_with_null_and_array", Step::WhereIn{"p", {json::Value(1), nullptr, json::Value(json::Array{2})}},
       {"int1", "flt1", "nul", "arr2"}},
      {"in_bool", Step::WhereIn{"p", {true}}, {"yes"}, true},
      {"contains", Step::ArrayContains{"p", {"x", "y"}}, {"tags"}},
      {"contains_nothing", Step::ArrayContains{"p", {}}, {"arr1", "arrf", "arr2", "tags", "tagx"}},
      {"is_null", Step::WhereIsNull{"p", false}, {"nul", "miss"}},
      {"is_not_null",
       Step::WhereIsNull{"p", true},
       {"int1", "flt1", "big", "txt5", "txt10", "yes", "arr1", "arrf", "arr2", "tags", "xy", "tagx", "neg0",
        "zero", "a", "seven", "obj"}},
      {"not_eq",
       not_(Step::WhereEq{"p", 1}),
       {"big", "txt5", "txt10", "yes", "nul", "miss", "arr1", "arrf", "arr2", "tags", "xy", "tagx", "neg0",
        "zero", "a", "seven", "obj"}},
      {"not_not", not_(not_(Step::WhereEq{"p", 1})), {"int1", "flt1"}},
      {"or_none", Step::WhereOr{}, {}},
      {"or_empty_branch",
       Step::WhereOr{{{}}},
       {"int1", "flt1", "big", "txt5", "txt10", "yes", "nul", "miss", "arr1", "arrf", "arr2", "tags", "xy",
        "tagx", "neg0", "zero", "a", "seven", "obj"}},
      {"or_branches",
       Step::WhereOr{{{Step::WhereGt{"p", 0}, Step::WhereLt{"p", 2}}, {Step::WhereEq{"p", "a"}}}},
       {"int1", "flt1", "a"}},
  };
}

class FieldFilters : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    for (const auto& [slug, body] : kFilterNodes) {
      std::string text(body);
      text.insert(1, std::string(R"("_collection":"c")") + (text.size() > 2 ? "," : ""));
      put(db, slug, text);
    }
    put(db, "o", R"({"_collection":"other","p":1})");
    put(db, "hub", R"({"_collection":"other"})");
    db.link("hub", "o", "t");
    db.link("hub", "int1", "t");
    if (GetParam()) build_index();
  }
  void build_index();
  Database db;
};

TEST_P(FieldFilters, KeepWhatTheConditionAccepts) {
  // Right after the source the source's shortcuts may answer; after a Skip
  // the step's own index path may.
  for (const FilterCase& c : filter_cases()) {
    for (const Plan& plan : {Plan{collection("c"), c.step}, Plan{collection("c"), skip(0), c.step}}) {
      uint64_t before = db.payloads.read_count();
      EXPECT_EQ(as_set(run(db, plan)), as_set(c.want)) << c.name;
      if (GetParam() && c.indexed) {
        EXPECT_EQ(db.payloads.read_count(), before) << c.name;
      }
    }
  }
}

TEST_P(FieldFilters, ReachedNodesOfOtherCollectionsStay) {
  // The hop brings in "o", which the index of c does not know.
  EXPECT_EQ(as_set(run(db, {collection("c"), Step::One{h("hub")}, Step::Forward{h("t")}, Step::WhereEq{"p", 1}})),
            as_set({"o", "int1"}));
  EXPECT_EQ(as_set(run(db, {collection("c"), Step::One{h("hub")}, Step::Forward{h("t")}, sort("p")})),
            as_set({"o", "int1"}));
}

TEST_P(FieldFilters, AnEmptyListStaysEmpty) {
  for (const FilterCase& c : filter_cases())
    EXPECT_EQ(run(db, {collection("c"), take(0), c.step}), Slugs{}) << c.name;
}

void FieldFilters::build_index() { db.build_btree_index("c", "p"); }

INSTANTIATE_TEST_SUITE_P(ScanAndIndex, FieldFilters, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Index" : "Scan"; });

// ---- Index shortcuts: the same answers without payload reads.

class IndexShortcuts : public ::testing::Test {
 protected:
  // n00..n19 with f = 19 - i (so f order is the reverse of member order),
  // a = i and b = i % 4.
  void SetUp() override {
    for (int i = 0; i < 20; ++i)
      put(db, name(i), R"({"_collection":"c","f":)" + std::to_string(19 - i) + R"(,"a":)" + std::to_string(i) +
                           R"(,"b":)" + std::to_string(i % 4) + "}");
    for (const char* field : {"f", "a", "b"}) db.build_btree_index("c", field);
  }
  static std::string name(int i) { return (i < 10 ? "n0" : "n") + std::to_string(i); }
  // Members by descending i: ascending f.
  Slugs by_f(int from, int count) {
    Slugs out;
    for (int i = 19 - from; i > 19 - from - count && i >= 0; --i) out.push_back(name(i));
    return out;
  }
  // Runs a plan and also reports how many payload reads it made.
  Slugs counted(const Plan& plan, uint64_t& reads) {
    uint64_t before = db.payloads.read_count();
    Slugs out = run(db, plan);
    reads = db.payloads.read_count() - before;
    return out;
  }
  Database db;
};

TEST_F(IndexShortcuts, RangesOnTwoIndexedFieldsAreAnsweredTogether) {
  uint64_t reads = 0;
  Slugs got = counted({collection("c"), Step::WhereGt{"a", 5}, Step::WhereLt{"b", 2}}, reads);
  EXPECT_EQ(got, (Slugs{"n08", "n09", "n12", "n13", "n16", "n17"}));
  EXPECT_EQ(reads, 0u);
  // A condition the index cannot take still runs over the candidates.
  got = counted({collection("c"), Step::WhereGt{"a", 5}, Step::WhereLt{"b", 2}, Step::WhereNeq{"a", 9}}, reads);
  EXPECT_EQ(got, (Slugs{"n08", "n12", "n13", "n16", "n17"}));
}

TEST_F(IndexShortcuts, TopKReadsTheIndexAndSkipsRemovedNodes) {
  db.remove(name(19));  // the smallest f
  uint64_t reads = 0;
  EXPECT_EQ(counted({collection("c"), sort("f"), take(5), take(3)}, reads), by_f(1, 3));
  EXPECT_EQ(reads, 0u);
  EXPECT_EQ(counted({collection("c"), sort("f", false), take(2)}, reads), (Slugs{"n00", "n01"}));
  EXPECT_EQ(reads, 0u);
  EXPECT_EQ(run(db, {collection("c"), sort("f"), take(0)}), Slugs{});
}

TEST_F(IndexShortcuts, OffsetsAndHugeLimitsCutAfterTheSkip) {
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t reads = 0;
  EXPECT_EQ(counted({collection("c"), sort("f"), skip(5), take(10)}, reads), by_f(5, 10));
  EXPECT_EQ(reads, 0u);
  EXPECT_EQ(counted({collection("c"), sort("f"), skip(10), take(kMax)}, reads), by_f(10, 10));
  EXPECT_EQ(counted({collection("c"), Step::Select{{"f"}}, sort("f"), skip(18), take(kMax)}, reads), by_f(18, 2));
  EXPECT_EQ(reads, 0u);
}

TEST_F(IndexShortcuts, DeclineWhereTheScanWouldAnswerOtherwise) {
  // With a Skip or a Distinct the top-K is not covered; the answers still
  // agree with a database that has no index.
  Database plain;
  for (int i = 0; i < 20; ++i)
    put(plain, name(i), R"({"_collection":"c","f":)" + std::to_string(19 - i) + "}");
  Plan plans[] = {
      {collection("c"), sort("f"), skip(2), take(3)},
      {collection("c"), sort("f"), Step::Distinct{}, take(3)},
      {collection("c"), Step::WhereGt{"f", 3}, sort("f", false), take(4)},
      {collection("c"), sort("f", false), Step::WhereGt{"f", 3}, take(4)},
  };
  for (const Plan& plan : plans) EXPECT_EQ(run(db, plan), run(plain, plan));
  // A member whose f is an array is not in the index: the sort must place
  // it, so the index order is not used.
  put(db, "arr", R"({"_collection":"c","f":[0]})");
  put(plain, "arr", R"({"_collection":"c","f":[0]})");
  for (const Plan& plan : {Plan{collection("c"), sort("f"), take(3)}, Plan{collection("c"), sort("f", false)},
                           Plan{collection("c"), skip(0), sort("f")}})
    EXPECT_EQ(as_set(run(db, plan)), as_set(run(plain, plan)));
  EXPECT_EQ(run(db, {collection("c"), sort("f"), take(21)}).size(), 21u);
}

// ---- Payload reading: 63 and 64 ids answer alike.

TEST(FieldValues, SixtyFourIdsAnswerAsSixtyThree) {
  for (size_t n : {63, 64}) {
    Database db;
    std::string member = R"("k":5,)";
    std::string text = R"({"_collection":"c","pad":")" + std::string(600, 'x') + R"(",)" + member +
                       R"("more":")" + std::string(19400, 'y') + R"("})";
    for (size_t i = 0; i + 3 < n; ++i)
      put(db, "n" + std::to_string(i), R"({"_collection":"c","p":)" + std::to_string(i % 3) + R"(,"k":)" +
                                           std::to_string(100 + i) + "}");
    put(db, "nested", R"({"_collection":"c","p":1,"x":{"p":2},"k":0})");
    put(db, "inner", R"({"_collection":"c","x":{"p":1},"k":50})");
    put(db, "long", text);
    ASSERT_EQ(db.collection_members(h("c"))->size(), n);

    Slugs eq = run(db, {collection("c"), Step::WhereEq{"p", 1}});
    EXPECT_TRUE(std::count(eq.begin(), eq.end(), "nested")) << n;
    EXPECT_FALSE(std::count(eq.begin(), eq.end(), "inner")) << n;
    Slugs neq = run(db, {collection("c"), Step::WhereNeq{"p", 1}});
    EXPECT_TRUE(std::count(neq.begin(), neq.end(), "inner")) << n;
    EXPECT_EQ(eq.size() + neq.size(), n);
    EXPECT_EQ(as_set(run(db, {collection("c"), Step::WhereIsNull{"p", false}})), as_set({"inner", "long"})) << n;
    // The long payload's key lies between bytes 600 and 3000: it sorts
    // first (5 is the smallest key after nested's 0), not as absent.
    Slugs sorted = run(db, {collection("c"), sort("k"), take(3)});
    EXPECT_EQ(sorted, (Slugs{"nested", "long", "inner"})) << n;

    // A run of conditions is one pass over the payloads.
    uint64_t before = db.payloads.read_count();
    EXPECT_EQ(run(db, {collection("c"), Step::WhereGt{"k", 50}, Step::WhereLt{"k", 110}, Step::WhereEq{"p", 1}}),
              (Slugs{"n1", "n4", "n7"}));
    uint64_t reads = db.payloads.read_count() - before;
    if (n == 64) {
      EXPECT_LT(reads, n);
    } else {
      EXPECT_EQ(reads, n);
    }
  }
}

// ---- Sorting.

TEST(Sorting, OrdersByKeysStablyWithAbsentValuesFirst) {
  Database db;
  put(db, "two", R"({"_collection":"c","f":2})");
  put(db, "none", R"({"_collection":"c"})");
  put(db, "one", R"({"_collection":"c","f":1})");
  EXPECT_EQ(run(db, {collection("c"), sort("f")}), (Slugs{"none", "one", "two"}));
  EXPECT_EQ(run(db, {collection("c"), sort("f", false)}), (Slugs{"two", "one", "none"}));
  EXPECT_EQ(run(db, {collection("c"), Step::Sort{}}), (Slugs{"two", "none", "one"}));

  Database mixed;
  put(mixed, "n", R"({"_collection":"c","f":1})");
  put(mixed, "s", R"({"_collection":"c","f":"a"})");
  EXPECT_EQ(run(mixed, {collection("c"), sort("f")}), (Slugs{"n", "s"}));
  EXPECT_EQ(run(mixed, {collection("c"), sort("f", false)}), (Slugs{"n", "s"}));
}

TEST(Sorting, TwoKeysAndFullTiesKeepTheListOrder) {
  Database db;
  put(db, "r1", R"({"_collection":"c","a":1,"b":1})");
  put(db, "r2", R"({"_collection":"c","a":0,"b":5})");
  put(db, "r3", R"({"_collection":"c","a":1,"b":2})");
  put(db, "r4", R"({"_collection":"c","a":1,"b":1})");
  put(db, "r5", R"({"_collection":"c","a":0,"b":5})");
  Step two_keys = Step::Sort{{{"a", true}, {"b", false}}};
  EXPECT_EQ(run(db, {collection("c"), two_keys}), (Slugs{"r2", "r5", "r3", "r1", "r4"}));
  // With a limit only the best rows are selected, ties by list position.
  EXPECT_EQ(run(db, {collection("c"), two_keys, take(3)}), (Slugs{"r2", "r5", "r3"}));
  EXPECT_EQ(run(db, {collection("c"), two_keys, skip(3), take(1)}), Slugs{"r1"});
}

TEST(Sorting, MixedKindsSortToAPermutationAndLimitsAgree) {
  Database db;
  std::mt19937_64 rng(7);
  const char* kinds[] = {"1.5", "-3", "\"b\"", "\"a\"", "null", "true", "false", "[1]", "{}", "1e308"};
  for (int i = 0; i < 10000; ++i) {
    std::string v = rng() % 11 == 0 ? std::to_string(static_cast<int>(rng() % 1000)) : kinds[rng() % 10];
    std::string g = std::to_string(static_cast<int>(rng() % 50) - 25);
    std::string body = rng() % 13 == 0 ? R"({"_collection":"c","g":)" + g + "}"
                                       : R"({"_collection":"c","f":)" + v + R"(,"g":)" + g + "}";
    put(db, "n" + std::to_string(i), body);
  }
  // f mixes kinds; g holds numbers only, with many ties, so a limit
  // selects the best rows instead of sorting them all.
  for (const char* field : {"f", "g"}) {
    for (bool ascending : {true, false}) {
      Slugs all = run(db, {collection("c"), sort(field, ascending)});
      EXPECT_EQ(as_set(all), as_set(run(db, {collection("c")})));
      for (uint64_t limit : {1, 20, 9999}) {
        Slugs top = run(db, {collection("c"), sort(field, ascending), take(limit)});
        EXPECT_EQ(top, Slugs(all.begin(), all.begin() + limit)) << field << " " << limit;
      }
    }
  }
  // Scores s + (s * 1e308 - s * 1e308): s itself below about 1.8, NaN
  // above, where the products overflow to infinity.
  auto f = [](const char* name) { return Box<ScoreExpr>(ScoreExpr(ScoreExpr::Field{name})); };
  auto big = [&] {
    return Box<ScoreExpr>(ScoreExpr(ScoreExpr::Mul{f("g"), Box<ScoreExpr>(ScoreExpr(ScoreExpr::Lit{1e308}))}));
  };
  ScoreExpr score = ScoreExpr::Add{f("g"), Box<ScoreExpr>(ScoreExpr(ScoreExpr::Sub{big(), big()}))};
  for (bool ascending : {true, false}) {
    Slugs all = run(db, {collection("c"), Step::SortByExpr{score, ascending}});
    EXPECT_EQ(as_set(all), as_set(run(db, {collection("c")})));
    Slugs top = run(db, {collection("c"), Step::SortByExpr{score, ascending}, take(20)});
    EXPECT_EQ(top, Slugs(all.begin(), all.begin() + 20));
  }
}

TEST(Sorting, ByExpressionStablyWithNaNAndZeroDivisors) {
  Database db;
  put(db, "a", R"({"_collection":"c","s":1})");
  put(db, "b", R"({"_collection":"c","s":3})");
  put(db, "c", R"({"_collection":"c","s":3})");
  put(db, "d", R"({"_collection":"c","s":2})");
  put(db, "t", R"({"_collection":"c","s":"9"})");
  auto field = [](const char* f) { return ScoreExpr(ScoreExpr::Field{f}); };
  auto lit = [](double v) { return ScoreExpr(ScoreExpr::Lit{v}); };
  EXPECT_EQ(run(db, {collection("c"), Step::SortByExpr{field("s"), false}}), (Slugs{"b", "c", "d", "a", "t"}));
  EXPECT_EQ(run(db, {collection("c"), Step::SortByExpr{field("s"), false}, take(2)}), (Slugs{"b", "c"}));
  // s / 0 scores 0 for everyone: the order stays.
  ScoreExpr div = ScoreExpr::Div{Box<ScoreExpr>(field("s")), Box<ScoreExpr>(lit(0))};
  EXPECT_EQ(run(db, {collection("c"), Step::SortByExpr{div, true}}), (Slugs{"a", "b", "c", "d", "t"}));
  // NaN scores keep every id once.
  ScoreExpr nan = ScoreExpr::Mul{Box<ScoreExpr>(field("s")), Box<ScoreExpr>(lit(std::nan("")))};
  EXPECT_EQ(as_set(run(db, {collection("c"), Step::SortByExpr{nan, true}, take(3)})).size(), 3u);
  EXPECT_EQ(as_set(run(db, {collection("c"), Step::SortByExpr{nan, true}})), as_set({"a", "b", "c", "d", "t"}));
}

// ---- Set operations.

TEST(SetOperations, CombineWithASubPlanOverTheWholeDatabase) {
  Database db;
  for (const char* s : {"a", "b", "c"}) put(db, s, R"({"_collection":"k"})");
  put(db, "z", R"({"_collection":"other"})");
  auto many = [](std::vector<const char*> s) {
    std::vector<uint64_t> ids;
    for (const char* x : s) ids.push_back(h(x));
    return Step(Step::Many{ids});
  };
  EXPECT_EQ(run(db, {many({"a", "b", "c", "a"}), Step::Intersect{{many({"b", "a"})}}}), (Slugs{"a", "b", "a"}));
  EXPECT_EQ(run(db, {many({"a", "b"}), Step::Subtract{{many({})}}}), (Slugs{"a", "b"}));
  EXPECT_EQ(run(db, {many({"a", "b", "c"}), Step::Subtract{{many({"b"})}}}), (Slugs{"a", "c"}));
  EXPECT_EQ(run(db, {many({"a"}), Step::Union{{many({"b", "a", "c"})}}}), (Slugs{"a", "b", "c"}));
  EXPECT_EQ(run(db, {many({"a"}), Step::Union{{many({"z", "z"})}}}), (Slugs{"a", "z", "z"}));
  // The sub-plan sees neither the outer list nor the outer scope.
  EXPECT_EQ(run(db, {collection("k"), Step::Union{{Step::WhereEq{"_collection", "other"}}}}),
            (Slugs{"a", "b", "c"}));
  EXPECT_EQ(run(db, {collection("k"), Step::Union{{Step::All{}, Step::WhereEq{"_collection", "other"}}}}),
            (Slugs{"a", "b", "c", "z"}));
  // An empty list still runs its sub-plan.
  uint64_t before = db.payloads.read_count();
  EXPECT_EQ(run(db, {take(0), Step::Intersect{{Step::All{}, Step::WhereEq{"x", 1}}}}), Slugs{});
  EXPECT_EQ(db.payloads.read_count() - before, 4u);
}

// ---- LIKE.

TEST(LikeFilter, MatchesTextsOnlyWithTheFieldLookedUpLiterally) {
  Database db;
  put(db, "lo", R"({"_collection":"c","name":"abc"})");
  put(db, "up", R"({"_collection":"c","name":"ABC"})");
  put(db, "num", R"({"_collection":"c","name":12})");
  put(db, "none", R"({"_collection":"c"})");
  put(db, "fn", R"({"_collection":"c","name":"zzz","__FUNC__UPPER__name":"abc"})");
  put(db, "greek", R"({"_collection":"c","name":"οδος"})");
  put(db, "german", R"({"_collection":"c","name":"STRASSE"})");
  EXPECT_EQ(run(db, {collection("c"), Step::Like{"name", "a%"}}), Slugs{"lo"});
  EXPECT_EQ(run(db, {collection("c"), Step::Like{"name", "a%", true}}), (Slugs{"lo", "up", "german"}));
  EXPECT_EQ(run(db, {collection("c"), Step::Like{"name", "1%"}}), Slugs{});
  // Full lower-casing: the final sigma, and no folding of "ß" into "ss".
  EXPECT_EQ(run(db, {collection("c"), Step::Like{"name", "ΟΔΟΣ", true}}), Slugs{"greek"});
  EXPECT_EQ(run(db, {collection("c"), Step::Like{"name", "straße", true}}), Slugs{});
  EXPECT_EQ(run(db, {collection("c"), Step::Like{"name", "%b%"}, take(1)}), Slugs{"lo"});
  EXPECT_EQ(run(db, {collection("c"), Step::Like{"name", "%b%", true}, skip(1), take(1)}), Slugs{"up"});
  // The arm looks a function item up as a member; under NOT it evaluates it.
  EXPECT_EQ(run(db, {collection("c"), Step::Like{"__FUNC__UPPER__name", "abc"}}), Slugs{"fn"});
  EXPECT_EQ(as_set(run(db, {collection("c"), not_(Step::Like{"__FUNC__UPPER__name", "ABC"})})),
            as_set({"fn", "num", "none", "greek", "german"}));
}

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

TEST(PlanRefusals, KindsNotBuiltYetFailBeforeAnyStepRuns) {
  Database db;
  for (int i = 0; i < 3; ++i) put(db, "n" + std::to_string(i), R"({"_collection":"c","p":1})");
  struct Kind {
    Step step;
    std::string name;
  } kinds[] = {
      {Step::StDWithin{1, 2, 3}, "StDWithin"},
      {Step::StContainsPoint{1, 2}, "StContainsPoint"},
      {Step::StWithin{}, "StWithin"},
      {Step::StContains{}, "StContains"},
      {Step::StIntersects{}, "StIntersects"},
      {Step::StDistance{"g", 1, 2, 3}, "StDistance"},
      {Step::StLength{"g", 1}, "StLength"},
      {Step::StPerimeter{"g", 1}, "StPerimeter"},
      {Step::StArea{"g", 1}, "StArea"},
      {Step::SearchFilter{"q", std::nullopt}, "SearchFilter"},
      {Step::Bm25Filter{"f", "q", 0}, "Bm25Filter"},
      {Step::SortByExpr{ScoreExpr::Bm25{"f", "q"}, true}, "SortByExpr` with `Bm25"},
      {Step::SortByExpr{ScoreExpr::Add{Box<ScoreExpr>(ScoreExpr::VectorL2{"v", {}}),
                                       Box<ScoreExpr>(ScoreExpr::Neg{Box<ScoreExpr>(ScoreExpr::Bm25{"f", "q"})})},
                        false},
       "SortByExpr` with `Bm25"},
  };
  for (const Kind& k : kinds) {
    std::string unsupported = "invalid value: step `" + k.name + "` is not supported yet";
    std::string inside = "invalid value: step `" + std::string(step_name(k.step.index())) +
                         "` cannot be used inside NOT, OR or HAVING";
    struct Placement {
      Plan plan;
      std::string want;
    } placements[] = {
        {{collection("c"), Step::WhereEq{"p", 1}, k.step}, unsupported},
        {{k.step}, unsupported},
        {{collection("c"), Step::Union{{Step::All{}, k.step}}}, unsupported},
        {{collection("c"), not_(k.step)}, inside},
        {{collection("c"), Step::WhereOr{{{Step::WhereEq{"p", 1}}, {k.step}}}}, inside},
        {{collection("c"), Step::Having{{k.step}}}, inside},
    };
    for (const Placement& pl : placements) {
      uint64_t before = db.payloads.read_count();
      Result<std::vector<uint64_t>> r = run_steps(db, pl.plan);
      ASSERT_FALSE(r.ok()) << k.name;
      EXPECT_EQ(r.error().message, pl.want);
      EXPECT_EQ(db.payloads.read_count(), before) << k.name;
    }
  }
  for (Step inner : {Step(Step::Forward{h("t")}), Step(collection("c")), Step(sort("p")), Step(take(1))}) {
    Result<std::vector<uint64_t>> r = run_steps(db, Plan{collection("c"), not_(inner)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "invalid value: step `" + std::string(step_name(inner.index())) +
                                     "` cannot be used inside NOT, OR or HAVING");
  }
}

}  // namespace
