// The step pipeline's sorts, set operations and LIKE.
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

// ---- Sorting.

TEST(Sorting, OrdersByKeysStablyWithAbsentValuesFirst) {
  Database db;
  put(db, "two", R"({"_collection":"c","f":2})");
  put(db, "none", R"({"_collection":"c"})");
  put(db, "one", R"({"_collection":"c","f":1})");
  // The node without f ranks below every number, so it leads here and comes last in the descending
  // run below.
  EXPECT_EQ(run(db, {collection("c"), sort("f")}), (Slugs{"none", "one", "two"}));
  EXPECT_EQ(run(db, {collection("c"), sort("f", false)}), (Slugs{"two", "one", "none"}));
  // A sort with no keys makes every row tie, and a stable sort then leaves the put order: two,
  // none, one.
  EXPECT_EQ(run(db, {collection("c"), Step::Sort{}}), (Slugs{"two", "none", "one"}));

  Database mixed;
  put(mixed, "n", R"({"_collection":"c","f":1})");
  put(mixed, "s", R"({"_collection":"c","f":"a"})");
  // Across kinds a number ranks below a string. The nodes were put in that same order, so only the
  // descending run below proves it: had the two tied, that run would also give n, s.
  EXPECT_EQ(run(mixed, {collection("c"), sort("f")}), (Slugs{"n", "s"}));
  EXPECT_EQ(run(mixed, {collection("c"), sort("f", false)}), (Slugs{"s", "n"}));
}

TEST(Sorting, TwoKeysAndFullTiesKeepTheListOrder) {
  Database db;
  put(db, "r1", R"({"_collection":"c","a":1,"b":1})");
  put(db, "r2", R"({"_collection":"c","a":0,"b":5})");
  put(db, "r3", R"({"_collection":"c","a":1,"b":2})");
  put(db, "r4", R"({"_collection":"c","a":1,"b":1})");
  put(db, "r5", R"({"_collection":"c","a":0,"b":5})");
  // Ascending a puts r2 and r5 first, and they tie on b = 5 as well. Within a = 1, descending b
  // puts r3 (2) before r1 and r4, which tie at 1 and stay in put order.
  Step two_keys = Step::Sort{{{"a", true}, {"b", false}}};
  EXPECT_EQ(run(db, {collection("c"), two_keys}), (Slugs{"r2", "r5", "r3", "r1", "r4"}));
  // With a limit only the best rows are selected, ties by list position.
  EXPECT_EQ(run(db, {collection("c"), two_keys, take(3)}), (Slugs{"r2", "r5", "r3"}));
  // The row wanted is the fourth of the full order r2, r5, r3, r1, r4, so the selection has to
  // cover skip plus take, here 4 rows. The cut falls between r1 and r4, which tie on both keys.
  EXPECT_EQ(run(db, {collection("c"), two_keys, skip(3), take(1)}), Slugs{"r1"});
}

TEST(Sorting, MixedKindsSortToAPermutationAndLimitsAgree) {
  Database db;
  // The fixed seed gives the same rows on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  // These are raw JSON literals spliced into the body below, which is why the strings carry their
  // own escaped quotes.
  const char* kinds[] = {"1.5", "-3", "\"b\"", "\"a\"", "null", "true", "false", "[1]", "{}", "1e308"};
  for (int i = 0; i < 10000; ++i) {
    // About one row in 11 gets an integer from 0 to 999. The rest share ten literals, so f has
    // many ties too.
    std::string v = rng() % 11 == 0 ? std::to_string(static_cast<int>(rng() % 1000)) : kinds[rng() % 10];
    // The range is -25 to 24, so 10000 rows leave about 200 on each value.
    std::string g = std::to_string(static_cast<int>(rng() % 50) - 25);
    // About one row in 13 has no f at all, which puts absent values among the mixed kinds.
    std::string body = rng() % 13 == 0 ? R"({"_collection":"c","g":)" + g + "}"
                                       : R"({"_collection":"c","f":)" + v + R"(,"g":)" + g + "}";
    put(db, "n" + std::to_string(i), body);
  }
  // f mixes kinds; g holds numbers only, with many ties, so a limit
  // selects the best rows instead of sorting them all.
  for (const char* field : {"f", "g"}) {
    for (bool ascending : {true, false}) {
      // The full sort is the reference. Its order across kinds is not spelled out here; the test
      // asks that it holds the same nodes as the unsorted list and that each limited run is a
      // prefix of it.
      Slugs all = run(db, {collection("c"), sort(field, ascending)});
      EXPECT_EQ(as_set(all), as_set(run(db, {collection("c")})));
      // The limits take one row, a few, and all but the last. 10000 rows keep `all.begin() +
      // limit` inside the list.
      for (uint64_t limit : {1, 20, 9999}) {
        Slugs top = run(db, {collection("c"), sort(field, ascending), take(limit)});
        EXPECT_EQ(top, Slugs(all.begin(), all.begin() + limit)) << field << " " << limit;
      }
    }
  }
  // Scores s + (s * 1e308 - s * 1e308): s itself below about 1.8, NaN
  // above, where the products overflow to infinity.
  auto f = [](const char* name) { return Box<ScoreExpr>(ScoreExpr(ScoreExpr::Field{name})); };
  // Each call builds a new g * 1e308 tree, since the subtraction below needs two operands.
  auto big = [&] {
    return Box<ScoreExpr>(ScoreExpr(ScoreExpr::Mul{f("g"), Box<ScoreExpr>(ScoreExpr(ScoreExpr::Lit{1e308}))}));
  };
  // For g = 1 this is 1 + (1e308 - 1e308) = 1. For g = 2 both products are infinite and their
  // difference is NaN. Of the values -25 to 24 only -1, 0 and 1 keep a finite score, so nearly all
  // rows score NaN.
  ScoreExpr score = ScoreExpr::Add{f("g"), Box<ScoreExpr>(ScoreExpr(ScoreExpr::Sub{big(), big()}))};
  for (bool ascending : {true, false}) {
    Slugs all = run(db, {collection("c"), Step::SortByExpr{score, ascending}});
    EXPECT_EQ(as_set(all), as_set(run(db, {collection("c")})));
    Slugs top = run(db, {collection("c"), Step::SortByExpr{score, ascending}, take(20)});
    // NaN answers false to every `<`, so a plain comparison would tie it with all numbers while
    // these still differ from each other. Such an order is not consistent, and the limited and the
    // full sort could then disagree.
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
  // The text "9" is not read as the number 9, which would put t first; it ranks below the numbers.
  // b and c tie at 3 and keep their put order.
  EXPECT_EQ(run(db, {collection("c"), Step::SortByExpr{field("s"), false}}), (Slugs{"b", "c", "d", "a", "t"}));
  EXPECT_EQ(run(db, {collection("c"), Step::SortByExpr{field("s"), false}, take(2)}), (Slugs{"b", "c"}));
  // s / 0 scores 0 for everyone: the order stays.
  ScoreExpr div = ScoreExpr::Div{Box<ScoreExpr>(field("s")), Box<ScoreExpr>(lit(0))};
  EXPECT_EQ(run(db, {collection("c"), Step::SortByExpr{div, true}}), (Slugs{"a", "b", "c", "d", "t"}));
  // NaN scores tie with each other, so the order stays.
  ScoreExpr nan = ScoreExpr::Mul{Box<ScoreExpr>(field("s")), Box<ScoreExpr>(lit(std::nan("")))};
  EXPECT_EQ(run(db, {collection("c"), Step::SortByExpr{nan, true}, take(3)}), (Slugs{"a", "b", "c"}));
  // Descending order does not reverse ties either.
  EXPECT_EQ(run(db, {collection("c"), Step::SortByExpr{nan, false}}), (Slugs{"a", "b", "c", "d", "t"}));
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
  // Intersect filters the outer list, so the outer order and its repeated a stay, whatever order
  // the sub-plan returns.
  EXPECT_EQ(run(db, {many({"a", "b", "c", "a"}), Step::Intersect{{many({"b", "a"})}}}), (Slugs{"a", "b", "a"}));
  EXPECT_EQ(run(db, {many({"a", "b"}), Step::Subtract{{many({})}}}), (Slugs{"a", "b"}));
  EXPECT_EQ(run(db, {many({"a", "b", "c"}), Step::Subtract{{many({"b"})}}}), (Slugs{"a", "c"}));
  // Union appends what the outer list does not hold yet, in the order of the sub-plan: a is
  // skipped, b and c follow.
  EXPECT_EQ(run(db, {many({"a"}), Step::Union{{many({"b", "a", "c"})}}}), (Slugs{"a", "b", "c"}));
  // The check is against the outer list only, so a repeat inside the sub-plan's own result is
  // kept.
  EXPECT_EQ(run(db, {many({"a"}), Step::Union{{many({"z", "z"})}}}), (Slugs{"a", "z", "z"}));
  // The sub-plan sees neither the outer list nor the outer scope.
  EXPECT_EQ(run(db, {collection("k"), Step::Union{{Step::WhereEq{"_collection", "other"}}}}),
            (Slugs{"a", "b", "c"}));
  EXPECT_EQ(run(db, {collection("k"), Step::Union{{Step::All{}, Step::WhereEq{"_collection", "other"}}}}),
            (Slugs{"a", "b", "c", "z"}));
  // An empty list still runs its sub-plan.
  uint64_t before = db.view().payloads().read_count();
  EXPECT_EQ(run(db, {take(0), Step::Intersect{{Step::All{}, Step::WhereEq{"x", 1}}}}), Slugs{});
  // The database holds four nodes, and the filter on x reads the payload of each one once.
  EXPECT_EQ(db.view().payloads().read_count() - before, 4u);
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
  // A number is not turned into text for the match, so 12 does not fit "1%".
  EXPECT_EQ(run(db, {collection("c"), Step::Like{"name", "1%"}}), Slugs{});
  // Full lower-casing: the final sigma, and no folding of "ß" into "ss".
  EXPECT_EQ(run(db, {collection("c"), Step::Like{"name", "ΟΔΟΣ", true}}), Slugs{"greek"});
  EXPECT_EQ(run(db, {collection("c"), Step::Like{"name", "straße", true}}), Slugs{});
  EXPECT_EQ(run(db, {collection("c"), Step::Like{"name", "%b%"}, take(1)}), Slugs{"lo"});
  // Skip and take count the matches, not the nodes tested: ignoring case, lo and up match, and the
  // second is kept.
  EXPECT_EQ(run(db, {collection("c"), Step::Like{"name", "%b%", true}, skip(1), take(1)}), Slugs{"up"});
  // The arm looks a function item up as a member; under NOT it evaluates it.
  EXPECT_EQ(run(db, {collection("c"), Step::Like{"__FUNC__UPPER__name", "abc"}}), Slugs{"fn"});
  // Here the item is UPPER applied to name, so lo and up both give "ABC" and drop out. The node fn
  // stays because its name is "zzz"; its literal member plays no part.
  EXPECT_EQ(as_set(run(db, {collection("c"), not_(Step::Like{"__FUNC__UPPER__name", "ABC"})})),
            as_set({"fn", "num", "none", "greek", "german"}));
}

}  // namespace
