// The MATCH item evaluators over binding maps: aggregates that fold only
// values that exist, the first-row kinds, string expressions, the MATCH
// comparison table, times, and which items read which variable. Items are
// written as SQL and parsed, so each case reads like the query it serves.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "query/exec/match_eval.h"
#include "scalar/date_time.h"
#include "sql/query_entry.h"

namespace quendal::query {
namespace {

// Wraps the select items in a one-node MATCH query and parses it. A parse failure is recorded with
// EXPECT_TRUE, since ASSERT_TRUE cannot be used in a function that returns a value, and an empty
// query is returned so that the caller goes on without dereferencing the failed result.
MatchQuery parsed(const std::string& items) {
  auto q = sql::parse_query("SELECT " + items + " FROM MATCH (a)", {});
  EXPECT_TRUE(q.ok()) << items;
  if (!q.ok()) return {};
  return std::get<MatchQuery>(std::move(*q));
}

// Gives only the first item of the text. After a failed parse the list is empty, and a default
// MatchItem stands in so that front() is not called on an empty vector.
MatchItem item(const std::string& text) {
  MatchQuery q = parsed(text);
  return q.items.empty() ? MatchItem{} : q.items.front();
}

// One row per JSON text, each binding the variable a.
std::vector<BindingMap> rows_of(const std::vector<std::string>& values) {
  // Row order is kept, because the first-row cases depend on it. Each non-empty text must be valid
  // JSON, since the parse result is dereferenced without a check.
  std::vector<BindingMap> rows;
  for (const std::string& v : values) {
    BindingMap row;
    // An empty text leaves a unbound, which is not the same input as "null", where a is bound to a
    // JSON null. COUNT(a) skips both kinds of row, while COUNT(*) still counts a row without a
    // binding.
    if (!v.empty()) row.bind("a", *json::parse(v));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Comparing the written JSON makes the value's kind part of the check: an integer 5 gives 5, a
// double gives 5.0, and a string keeps its quotes.
std::string eval_text(const std::string& text, const std::vector<std::string>& values) {
  std::vector<BindingMap> rows = rows_of(values);
  return json::to_string(eval_expr(item(text), rows));
}

struct EvalCase {
  std::string item;
  std::vector<std::string> rows;  // "" is a row without a
  std::string expected;
};

class MatchEvalTest : public testing::TestWithParam<EvalCase> {};

TEST_P(MatchEvalTest, Evaluates) {
  EXPECT_EQ(eval_text(GetParam().item, GetParam().rows), GetParam().expected) << GetParam().item;
}

// With no rows at all, counts give the integer 0 and SUM gives the double 0.0, but AVG, MIN and
// MAX give null. A CASE condition on a missing value does not hold, so the ELSE text is taken, or
// null where there is no ELSE.
INSTANTIATE_TEST_SUITE_P(
    EmptyGroups, MatchEvalTest,
    testing::Values(EvalCase{"COUNT(*)", {}, "0"}, EvalCase{"COUNT(a.x)", {}, "0"},
                    EvalCase{"SUM(a.x)", {}, "0.0"}, EvalCase{"AVG(a.x)", {}, "null"},
                    EvalCase{"MIN(a.x)", {}, "null"}, EvalCase{"MAX(a.x)", {}, "null"},
                    EvalCase{"COUNT(DISTINCT a.x)", {}, "0"}, EvalCase{"a.x", {}, "null"},
                    EvalCase{"CASE WHEN a.x > 5 THEN 'big' ELSE 'small' END", {}, "\"small\""},
                    EvalCase{"CASE WHEN a.x > 5 THEN 'big' END", {}, "null"},
                    EvalCase{"a.x || 'y'", {}, "null"}));

INSTANTIATE_TEST_SUITE_P(
    Aggregates, MatchEvalTest,
    testing::Values(
        // Only rows with a number contribute; AVG divides by them.
        EvalCase{"MIN(a.x)", {R"({"y":1})", R"({"x":5})", R"({"x":7})"}, "5.0"},
        EvalCase{"AVG(a.x)", {R"({"y":1})", R"({"x":5})", R"({"x":7})"}, "6.0"},
        EvalCase{"MAX(a.x)", {R"({"x":"9"})", R"({"x":5})", R"({"x":null})"}, "5.0"},
        EvalCase{"SUM(a.x)", {R"({"x":2})", R"({"x":8})"}, "10.0"},
        EvalCase{"SUM(a.x)", {R"({"x":"2"})", R"({"x":true})"}, "0.0"},
        EvalCase{"AVG(a.x)", {R"({"x":"2"})"}, "null"},
        // A term without a number leaves the whole row out.
        EvalCase{"SUM(a.x + a.y)", {R"({"x":1,"y":2})", R"({"x":10})"}, "3.0"},
        EvalCase{"SUM(a.x + 1 * 2)", {R"({"x":1})", R"({"x":10})"}, "15.0"},
        EvalCase{"SUM(a.x / 0)", {R"({"x":1})"}, "0.0"},
        EvalCase{"SUM(a.x * a.x)", {R"({"x":1e200})"}, "null"},
        EvalCase{"SUM(a)", {"3", "4.5", R"("x")"}, "7.5"},
        EvalCase{"COUNT(*)", {R"({"x":1})", "", R"({"x":null})"}, "3"},
        EvalCase{"COUNT(a.x)", {R"({"x":1})", "", R"({"x":null})", R"({"x":"s"})"}, "2"},
        EvalCase{"COUNT(a)", {R"({"x":1})", "", "null"}, "1"},
        EvalCase{"COUNT(DISTINCT a.tag)",
                 {R"({"tag":"x"})", R"({"tag":"x"})", R"({"tag":1})", R"({"tag":"1"})", "{}"}, "3"},
        EvalCase{"COUNT(DISTINCT a.tag)", {R"({"tag":null})", R"({"tag":null})", R"({"tag":"x"})"}, "1"}));

// Where two rows are given, the second would change the answer if it were read: n is 7 and then 1,
// and the result is "big". The PATH_ folds skip elements that are not numbers, so [1,"x",2]
// averages to 3 / 2 = 1.5, while PATH_FIRST returns its element unchanged, even a string.
// length(a) gives the stored length member, 2, and not the count of the three nodes.
INSTANTIATE_TEST_SUITE_P(
    FirstRow, MatchEvalTest,
    testing::Values(
        EvalCase{"a", {R"({"x":1})", R"({"x":2})"}, R"({"x":1})"},
        EvalCase{"a.*", {"5"}, "5"}, EvalCase{"a.x", {"5"}, "null"},
        EvalCase{"a.x", {R"({"x":[1,2]})"}, "[1,2]"},
        EvalCase{"CASE WHEN a.n > 5 THEN 'big' ELSE 'small' END", {R"({"n":7})", R"({"n":1})"}, "\"big\""},
        EvalCase{"CASE WHEN a.n = 1 THEN 'one' END", {R"({"n":1.0})"}, "\"one\""},
        EvalCase{"PATH_AVG(a.w)", {R"({"w":[1,"x",2]})"}, "1.5"},
        EvalCase{"PATH_SUM(a.w)", {R"({"w":[1,2,3]})"}, "6.0"},
        EvalCase{"PATH_MIN(a.w)", {R"({"w":[3,1,2]})"}, "1.0"},
        EvalCase{"PATH_MAX(a.w)", {R"({"w":["x"]})"}, "null"},
        EvalCase{"PATH_PRODUCT(a.w)", {R"({"w":[2,3]})"}, "6.0"},
        EvalCase{"PATH_FIRST(a.w)", {R"({"w":["p",2]})"}, "\"p\""},
        EvalCase{"PATH_LAST(a.w)", {R"({"w":[]})"}, "null"},
        EvalCase{"JSON_ARRAY_LENGTH(a.w)", {R"({"w":[1,2,3]})"}, "3"},
        EvalCase{"JSON_ARRAY_LENGTH(a.w)", {R"({"w":"abc"})"}, "null"},
        EvalCase{"length(a)", {R"({"length":2,"nodes":["x","y","z"]})"}, "2"},
        EvalCase{"nodes(a)", {R"({"length":2,"nodes":["x","y","z"]})"}, R"(["x","y","z"])"},
        EvalCase{"relationships(a)", {R"({"length":2})"}, "null"},
        EvalCase{"AGE_DAYS(a.t)", {R"({"t":true})"}, "null"},
        EvalCase{"AGE_DAYS(a.t)", {R"({"t":"2023-13-01"})"}, "null"},
        EvalCase{"AGE_HOURS(a.t)", {R"({"t":"soon"})"}, "null"}));

// CONCAT_WS drops a missing argument together with its separator, giving a-b and not a--b.
// COALESCE with nothing to choose gives an empty string, not null. In CONCAT a null adds nothing
// and an array adds its JSON text. LOWER must fold Ä too, so ASCII lower-casing would not be
// enough.
INSTANTIATE_TEST_SUITE_P(
    Text, MatchEvalTest,
    testing::Values(EvalCase{"CONCAT_WS('-', a.x, a.missing, a.y)", {R"({"x":"a","y":"b"})"}, "\"a-b\""},
                    EvalCase{"COALESCE(a.missing, a.x)", {R"({"x":"x"})"}, "\"x\""},
                    EvalCase{"COALESCE(a.missing)", {R"({"x":"x"})"}, "\"\""},
                    EvalCase{"a.first || ' ' || a.n", {R"({"first":"Ann","n":3})"}, "\"Ann 3\""},
                    EvalCase{"LOWER(a.x || 'ÄB')", {R"({"x":"Q"})"}, "\"qäb\""},
                    EvalCase{"CONCAT(a.x, a.y, 'z')", {R"({"x":null,"y":[1]})"}, "\"[1]z\""}));

// The expected numbers are Unix seconds in UTC. A bare date means midnight, and 10:00 at offset
// +02:00 is 08:00 UTC, which is 8 * 3600 = 28800 seconds after the first value. A JSON number is
// taken as seconds already. Month 13 and NaN give no time.
TEST(MatchEval, TimesReadAsAPlainSelectReadsThem) {
  EXPECT_EQ(parse_datetime_text(json::Value("2024-01-15")), std::optional<int64_t>(1705276800));
  EXPECT_EQ(parse_datetime_text(json::Value("2024-01-15T10:00:00+02:00")), std::optional<int64_t>(1705305600));
  EXPECT_EQ(parse_datetime_text(json::Value(86400)), std::optional<int64_t>(86400));
  EXPECT_FALSE(parse_datetime_text(json::Value("2023-13-01")).has_value());
  EXPECT_FALSE(parse_datetime_text(json::Value(std::nan(""))).has_value());
  // Integer division cuts the clock to the start of the UTC day before three days are taken off.
  // The time computed is thus at least three but less than four days back, and the age in whole
  // days is 3 at whatever hour the test runs.
  int64_t day = unix_now_seconds() / 86400 * 86400 - 3 * 86400;
  std::string rows = R"({"t":)" + std::to_string(day) + "}";
  EXPECT_EQ(eval_text("AGE_DAYS(a.t)", {rows}), "3");
  int64_t now = unix_now_seconds();
  // NOW() must work without a row to read from, so it is given none.
  json::Value t = eval_expr(item("NOW()"), rows_of({}));
  ASSERT_TRUE(t.is_integer());
  // The two clock readings are taken at different moments, so a gap of up to five seconds is
  // allowed.
  EXPECT_LE(std::llabs(*t.as_i64() - now), 5);
}

// Both operands are JSON texts, so a string operand carries its own escaped quotes.
struct CmpCase {
  const char* left;
  CmpOp op;
  const char* right;
  bool holds;
};

class CompareValuesTest : public testing::TestWithParam<CmpCase> {};

TEST_P(CompareValuesTest, Table) {
  const CmpCase& c = GetParam();
  EXPECT_EQ(compare_values_by_op(c.op, *json::parse(c.left), *json::parse(c.right)), c.holds)
      << c.left << " " << cmp_op_name(c.op) << " " << c.right;
}

// Null is settled before kinds are: null equals null, differs from any other value tried here,
// even {}, and fails every ordering, so null <= null is false although null = null holds. Numbers
// compare by value across integer and double, and -1 stays below the largest unsigned integer.
// Strings compare by character code, so "B" sorts before "a". Arrays and objects fail both Eq and
// Neq, even against an equal value.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CompareValuesTest,
    testing::Values(CmpCase{"null", CmpOp::Eq, "null", true}, CmpCase{"null", CmpOp::Neq, "null", false},
                    CmpCase{"null", CmpOp::Neq, "1", true}, CmpCase{"null", CmpOp::Lte, "null", false},
                    CmpCase{"1", CmpOp::Neq, "null", true}, CmpCase{"1", CmpOp::Gte, "null", false},
                    CmpCase{"1", CmpOp::Eq, "1.0", true}, CmpCase{"-1", CmpOp::Lt, "18446744073709551615", true},
                    CmpCase{"2", CmpOp::Gt, "10", false}, CmpCase{"1", CmpOp::ILike, "1", false},
                    CmpCase{"\"a\"", CmpOp::Lt, "\"ab\"", true}, CmpCase{"\"B\"", CmpOp::Lt, "\"a\"", true},
                    CmpCase{"\"ann\"", CmpOp::ILike, "\"A%\"", true}, CmpCase{"\"x\"", CmpOp::Neq, "\"x\"", false},
                    CmpCase{"true", CmpOp::Lt, "false", false}, CmpCase{"true", CmpOp::Neq, "false", true},
                    CmpCase{"[1]", CmpOp::Eq, "[1]", false}, CmpCase{"{}", CmpOp::Neq, "{}", false},
                    CmpCase{"{}", CmpOp::Neq, "null", true},
                    // Two different non-null kinds compare false, Neq included.
                    CmpCase{"1", CmpOp::Neq, "\"1\"", false}, CmpCase{"\"1\"", CmpOp::Eq, "1", false},
                    CmpCase{"true", CmpOp::Neq, "1", false}));

// A plain reference keeps the integer kind, so x and n come out as 3 and 4, while arithmetic
// yields a double: 3 * 2 + 4 = 10.0. Division by zero gives 0.0 and not null, whereas adding 1 to
// the string "t" has no numeric value and gives null.
TEST(MatchEval, WithExpressionsPerRow) {
  auto q = sql::parse_query(
      "SELECT x FROM MATCH (a) WITH a.x AS f, n, a.x * 2 + n AS r, a.y / 0 AS z, a.s + 1 AS bad MATCH (x)", {});
  ASSERT_TRUE(q.ok());
  // The stage is a reference into q, so q has to outlive it. The items stand in query order, which
  // the indexes below rely on: 2 is r and 4 is bad.
  const WithStage& st = std::get<MatchQuery>(*q).with_stages->front();
  BindingMap row;
  row.bind("a", *json::parse(R"({"x":3,"y":1,"s":"t"})"));
  row.bind("n", json::Value(4));
  std::vector<std::string> got;
  for (const WithItem& it : st.items) got.push_back(json::to_string(eval_row_value(*it.expr, row)));
  EXPECT_EQ(got, (std::vector<std::string>{"3", "4", "10.0", "0.0", "null"}));
  EXPECT_FALSE(eval_numeric_expr(*st.items[4].expr, row).has_value());
  EXPECT_EQ(eval_numeric_expr(*st.items[2].expr, row), std::optional<double>(10.0));
}

// Binding a name again replaces its value instead of adding an entry, hence the size of 1. Looking
// up an unbound name gives a null pointer, so callers can tell it from a name bound to JSON null.
TEST(MatchEval, LaterBindingWins) {
  BindingMap row;
  row.bind("a", json::Value(1));
  row.bind("a", json::Value(2));
  EXPECT_EQ(row.size(), 1u);
  EXPECT_EQ(json::to_string(*row.find("a")), "2");
  EXPECT_EQ(row.find("b"), nullptr);
}

TEST(MatchEval, ItemMentionsVarForEveryKind) {
  // Each item reads p and nothing else, except COUNT(*) and NOW(), which
  // read no variable.
  MatchQuery q = parsed(
      "p, p.*, COUNT(DISTINCT p.x), SUM(1 + p.x), COUNT(*), AVG(p.x), MIN(p.x * 2), MAX(p), PATH_AVG(p.w), "
      "PATH_SUM(p.w), PATH_MIN(p.w), PATH_MAX(p.w), PATH_PRODUCT(p.w), PATH_FIRST(p.w), PATH_LAST(p.w), "
      "CASE WHEN p.x = 1 THEN 1 END, AGE_DAYS(p.t), AGE_HOURS(p.t), NOW(), JSON_ARRAY_LENGTH(p.w), length(p), "
      "COALESCE(LOWER('x' || p.y)), COUNT(p.x)");
  // This has to stop the test on a mismatch, since the last loop indexes seen up to 22.
  ASSERT_EQ(q.items.size(), 23u);
  std::vector<size_t> seen;
  for (const MatchItem& it : q.items) {
    seen.push_back(it.expr.kind.index());
    bool reads_none = std::holds_alternative<MatchExpr::CountAll>(it.expr.kind) ||
                      std::holds_alternative<MatchExpr::Now>(it.expr.kind);
    EXPECT_EQ(item_mentions_var(it, "p"), !reads_none) << it.alias;
    EXPECT_FALSE(item_mentions_var(it, "q")) << it.alias;
  }
  // The items are written in the order of the alternatives in the kind variant, so item i must
  // hold alternative i. This shows that each kind was really parsed and tested once; reordering
  // the alternatives means reordering the query text as well.
  for (size_t kind = 0; kind < 23; ++kind) EXPECT_EQ(seen[kind], kind);
}

// A variable used without a property is collected with "*" as its property, as c is here. The
// order is that of the text, parentheses included, and numeric_expr_mentions has to find c inside
// them too.
TEST(MatchEval, CollectExprVarsLeftToRight) {
  MatchItem it = item("SUM(a.x * (b.y - c) / d.z)");
  std::vector<std::pair<std::string, std::string>> vars;
  collect_expr_vars(std::get<MatchExpr::Sum>(it.expr.kind).arith, vars);
  EXPECT_EQ(vars, (std::vector<std::pair<std::string, std::string>>{{"a", "x"}, {"b", "y"}, {"c", "*"}, {"d", "z"}}));
  EXPECT_TRUE(numeric_expr_mentions(std::get<MatchExpr::Sum>(it.expr.kind).arith, "c"));
  EXPECT_FALSE(numeric_expr_mentions(std::get<MatchExpr::Sum>(it.expr.kind).arith, "e"));
}

}  // namespace
}  // namespace quendal::query
