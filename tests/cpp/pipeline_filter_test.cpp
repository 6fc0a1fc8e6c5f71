// The step pipeline's field filters (one table, run by scan and through an
// index), its index shortcuts and its payload reads.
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
#include "storage/payload_store.h"
#include "test_support.h"

using namespace quendal;
using namespace quendal::query;
using namespace quendal::test_support;

namespace {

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
      // 2^53 + 1 is stored; numbers compare by exact value, so neither 2^53
      // nor its double finds it, and arrays compare their numbers so too.
      // Its key, 2^53, is shared: an index reads the payloads filed there.
      {"eq_beyond_2_53", Step::WhereEq{"p", 9007199254740992.0}, {}},
      {"eq_beyond_2_53_exact", Step::WhereEq{"p", json::Value(uint64_t{9007199254740993})}, {"big"}},
      {"gt_beyond_2_53", Step::WhereGt{"p", json::Value(uint64_t{9007199254740992})}, {"big"}},
      {"lte_beyond_2_53", Step::WhereLte{"p", 9007199254740992.0}, {"int1", "flt1", "neg0", "zero", "seven"}},
      {"eq_array_by_value", Step::WhereEq{"p", json::Value(one)}, {"arr1", "arrf"}},
      {"in_array_by_value", Step::WhereIn{"p", {json::Value(json::Array{1.0})}}, {"arr1", "arrf"}},
      {"contains_by_value", Step::ArrayContains{"p", {1.0}}, {"arr1", "arrf"}},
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
    (void)db.link("hub", "o", "t");
    (void)db.link("hub", "int1", "t");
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
      uint64_t before = db.view().payloads().read_count();
      EXPECT_EQ(as_set(run(db, plan)), as_set(c.want)) << c.name;
      if (GetParam() && c.indexed) {
        EXPECT_EQ(db.view().payloads().read_count(), before) << c.name;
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
    uint64_t before = db.view().payloads().read_count();
    Slugs out = run(db, plan);
    reads = db.view().payloads().read_count() - before;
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
    uint64_t before = db.view().payloads().read_count();
    EXPECT_EQ(run(db, {collection("c"), Step::WhereGt{"k", 50}, Step::WhereLt{"k", 110}, Step::WhereEq{"p", 1}}),
              (Slugs{"n1", "n4", "n7"}));
    uint64_t reads = db.view().payloads().read_count() - before;
    if (n == 64) {
      EXPECT_LT(reads, n);
    } else {
      EXPECT_EQ(reads, n);
    }
  }
}

// A scan that tests node after node asks the cancel hook every few
// thousand tests; a refusal ends the run, also from inside a sub-plan, with
// the hook's error.
TEST(FilterCancellation, TheHookEndsAScanAndTheRunAroundIt) {
  Database db;
  for (int i = 0; i < 5000; ++i)
    put(db, "n" + std::to_string(i), R"({"_collection":"c","p":)" + std::to_string(i) + "}");
  const Step either = Step::WhereOr{{{Step::WhereEq{"p", 1}}, {Step::WhereEq{"p", 2}}}};
  const Step path_either = Step::WhereOr{{{Step::WhereEq{"__JP_OBJ__p", 1}}, {Step::WhereEq{"p", 2}}}};
  const std::vector<std::vector<Step>> plans = {
      {collection("c"), either},
      {collection("c"), path_either},
      {collection("c"), Step::Intersect{{collection("c"), either}}},
  };
  set_query_cancel_hook([]() -> Status { return Error{"interrupted"}; });
  for (const std::vector<Step>& plan : plans) {
    Result<std::vector<uint64_t>> ids = run_steps(db, plan);
    ASSERT_FALSE(ids.ok());
    EXPECT_EQ(ids.error().message, "interrupted");
  }
  set_query_cancel_hook(nullptr);
  for (const std::vector<Step>& plan : plans) EXPECT_EQ(slugs_of(db, *run_steps(db, plan)), (Slugs{"n1", "n2"}));
}

}  // namespace
