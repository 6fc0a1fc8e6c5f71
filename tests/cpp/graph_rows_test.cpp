// The ordering, finishing and de-duplication of graph query rows, and the
// streaming fold of items over a group: the order is a total preorder over
// values of every kind, finish_rows and order_rows_by_key agree, DISTINCT
// leaves out only the hidden members named, and ItemFold gives what
// eval_expr gives over the same rows.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "query/exec/match_eval.h"
#include "query/rows/row_order.h"
#include "sql/query_entry.h"

namespace quendal::query {
namespace {

json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(*v) : json::Value();
}

// Rows {"v": value} over values of every kind, and one row without "v".
std::vector<json::Value> rows_of_every_kind() {
  // Some values are close on purpose: 0 and -0.0, 1 and 1.0, and 9007199254740993, which turns
  // into its neighbour 9007199254740992 when converted to a double. An order that compared such
  // pairs differently from case to case would fail the checks on triples.
  std::vector<std::string> values = {
      R"("")",  R"("a")", R"("a b")", R"("a!")", R"("ab")", R"("\"q")", R"("é")", R"("Z")",   "null", "true",
      "false",  "0",      "-0.0",     "1",      "1.0",     "-1",      "2.5",    "1e300",   "[]",   "[1]",
      "{}",     R"({"a":1})", "18446744073709551615", "9007199254740993", "9007199254740992"};
  std::vector<json::Value> rows;
  for (const std::string& v : values) rows.push_back(parse(R"({"v":)" + v + "}"));
  rows.push_back(parse(R"({"w":1})"));
  return rows;
}

bool at_most(Ordering o) { return o != Ordering::Greater; }

TEST(RowOrder, IsATotalPreorderOverEveryKind) {
  std::vector<json::Value> rows = rows_of_every_kind();
  std::vector<RowSortKey> keys;
  for (const json::Value& r : rows) keys.push_back(row_sort_key(&r, "v"));
  for (const RowSortKey& a : keys) {
    for (const RowSortKey& b : keys) {
      // Swapping the arguments must reverse the result. When a and b are the same key, this also
      // forces Equal.
      EXPECT_EQ(compare_row_keys(a, b), reverse(compare_row_keys(b, a)));
      for (const RowSortKey& c : keys) {
        // Transitivity is tried on all triples, 26 * 26 * 26 = 17576 of them. Sorting relies on
        // it: without it the result could depend on the order of the input.
        if (at_most(compare_row_keys(a, b)) && at_most(compare_row_keys(b, c))) {
          EXPECT_TRUE(at_most(compare_row_keys(a, c)));
        }
      }
    }
  }
}

TEST(RowOrder, BlocksAndTexts) {
  std::vector<json::Value> rows;
  for (const char* t : {R"({"v":10})", R"({"v":"ab"})", R"({"v":null})", R"({"v":"a b"})", R"({})", R"({"v":"a"})",
                        R"({"v":2.5})", R"({"v":true})", R"({"v":[]})"})
    rows.push_back(parse(t));
  HitRecords out = finish_rows(rows, RowOrder{"v", true}, std::nullopt);
  std::string got;
  for (const HitRecord& h : out) got += json::to_string(*h.payload);
  // A row without "v" comes first, then the strings, then [], null and true, and the numbers last.
  // Numbers compare by value, so 2.5 stands before 10, which a comparison of their texts would
  // turn round.
  EXPECT_EQ(got, R"({}{"v":"a"}{"v":"a b"}{"v":"ab"}{"v":[]}{"v":null}{"v":true}{"v":2.5}{"v":10})");
}

TEST(RowOrder, FinishRowsAndOrderRowsByKeyAgree) {
  // The fixed seed gives the same rows on each run, so a failing round can be repeated.
  std::mt19937 rng(7);
  std::vector<json::Value> kinds = rows_of_every_kind();
  for (int round = 0; round < 50; ++round) {
    std::vector<json::Value> rows;
    size_t n = rng() % 40;
    for (size_t i = 0; i < n; ++i) {
      json::Value r = kinds[rng() % kinds.size()];
      // The member "i" records the input position, which tells rows with equal sort keys apart in
      // the checks below.
      r.as_object().insert_or_assign("i", json::Value(static_cast<uint64_t>(i)));
      rows.push_back(std::move(r));
    }
    for (bool ascending : {true, false}) {
      HitRecords records;
      for (const json::Value& r : rows) records.push_back(HitRecord{"", r, 0});
      order_rows_by_key(records, RowOrder{"v", ascending});
      HitRecords finished = finish_rows(rows, RowOrder{"v", ascending}, std::nullopt);
      ASSERT_EQ(records.size(), finished.size());
      // The payloads include "i", so both functions must also place tied rows alike, not just
      // agree on the keys.
      for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(*records[i].payload, *finished[i].payload);
      // Descending is the exact reverse of ascending, ties kept in input order.
      for (size_t i = 1; i < finished.size(); ++i) {
        RowSortKey a = row_sort_key(&*finished[i - 1].payload, "v"), b = row_sort_key(&*finished[i].payload, "v");
        Ordering o = compare_row_keys(a, b);
        EXPECT_NE(o, ascending ? Ordering::Greater : Ordering::Less);
        // Tied rows keep rising "i" in both directions. Sorting ascending and then reversing the
        // list would flip them and fail here for descending order.
        if (o == Ordering::Equal) { EXPECT_LT(*finished[i - 1].payload->find("i")->as_u64(), *finished[i].payload->find("i")->as_u64()); }
      }
    }
  }
}

TEST(RowOrder, LimitCutsAfterOrdering) {
  std::vector<json::Value> rows = {parse(R"({"v":3})"), parse(R"({"v":1})"), parse(R"({"v":2})")};
  EXPECT_EQ(finish_rows(rows, RowOrder{"v", false}, 2).size(), 2u);
  // Descending order gives 3, 2, 1 and the limit keeps 3 and 2. Cutting before sorting would have
  // kept 3 and 1, with 1 in this place.
  EXPECT_EQ(*finish_rows(rows, RowOrder{"v", false}, 2)[1].payload, parse(R"({"v":2})"));
  EXPECT_TRUE(finish_rows(rows, std::nullopt, 0).empty());
  // The largest limit must act as no limit, so it can't be added to or narrowed without a check.
  EXPECT_EQ(finish_rows(rows, std::nullopt, UINT64_MAX).size(), 3u);
}

TEST(DistinctKey, LeavesOutOnlyTheNamedHiddenMembers) {
  std::optional<json::Value> row = parse(R"({"__order_key__":1,"__x":2,"_key":"k","a":3})");
  // Leading underscores alone do not hide a member: "__x" and "_key" remain in the key because
  // only "__order_key__" is named.
  EXPECT_EQ(distinct_key(row, {"__order_key__"}), R"({"__x":2,"_key":"k","a":3})");
  EXPECT_EQ(distinct_key(row, {}), R"({"__order_key__":1,"__x":2,"_key":"k","a":3})");
  EXPECT_EQ(distinct_key(parse(R"({"__order_key__":1})"), {"__order_key__"}), "{}");
  HitRecords rows;
  for (const char* t :
       {R"({"__order_key__":1,"a":1})", R"({"__order_key__":2,"a":1})", R"({"a":1.0})", R"({"a":1.5})"})
    rows.push_back(HitRecord{"", parse(t), 0});
  keep_distinct_rows(rows, {"__order_key__"});
  // The first three rows share one key, and the first of them stays, with its own "__order_key__"
  // of 1. The hidden member is ignored for the comparison but not removed from the row.
  ASSERT_EQ(rows.size(), 2u);  // the integer 1 and the float 1.0 are one value
  EXPECT_EQ(*rows[0].payload->find("__order_key__"), json::Value(1));
  EXPECT_EQ(*rows[1].payload, parse(R"({"a":1.5})"));
}

// Only the select list matters to the caller; the MATCH clause is there so that the text parses as
// a MatchQuery. A failed parse is reported and yields no items.
std::vector<MatchItem> items_of(const std::string& select) {
  auto q = sql::parse_query("SELECT " + select + " FROM MATCH (a)-->(b)", {});
  EXPECT_TRUE(q.ok()) << select;
  return q.ok() ? std::get<MatchQuery>(std::move(*q)).items : std::vector<MatchItem>{};
}

TEST(ItemFold, EqualsEvalExprOverTheSameRows) {
  std::vector<MatchItem> items = items_of(
      "COUNT(*) AS n, COUNT(b.x) AS nx, COUNT(DISTINCT b.x) AS dx, SUM(b.x * 2) AS s, AVG(b.x) AS av, "
      "MIN(b.x + a.y) AS lo, MAX(b.x) AS hi, b.x AS first, a.* ");
  std::mt19937 rng(3);
  // The values are meant to upset the aggregates: null, text and true beside numbers, and 1e308,
  // which overflows a double when SUM doubles it.
  const char* values[] = {"1", "2.5", "null", "\"t\"", "-4", "1e308", "true"};
  for (int round = 0; round < 40; ++round) {
    // Groups have 0 to 5 rows, so the result for an empty group is compared as well.
    std::vector<BindingMap> rows(rng() % 6);
    for (BindingMap& row : rows) {
      // When the draw is 0, about one time in four, b has no "x" at all, which is a different
      // input from an "x" that is null.
      std::string b = rng() % 4 ? std::string(R"({"x":)") + values[rng() % 7] + "}" : "{}";
      row.bind("b", parse(b));
      row.bind("a", parse(std::string(R"({"y":)") + values[rng() % 7] + "}"));
    }
    for (const MatchItem& item : items) {
      // Each item gets a fresh fold, because the fold gathers state over add calls. The rows go in
      // one at a time in the order eval_expr sees them, which matters for an item such as b.x that
      // is not an aggregate.
      ItemFold fold(item);
      for (const BindingMap& row : rows) fold.add(row);
      EXPECT_EQ(fold.value(), eval_expr(item, rows)) << item.alias << " round " << round;
    }
  }
}

}  // namespace
}  // namespace quendal::query
