// The condition parser: WHERE text to Cond trees (precedence of NOT, AND,
// OR and parentheses, every comparison form, pseudo-field names, spatial
// predicates, $n binding) and the exact error of every reader it reaches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_writer.h"
#include "sql/cond_parser.h"
#include "sql/lexer.h"
#include "sql/literals.h"

namespace quendal::sql {
namespace {

// Parses WHERE texts and compares the resulting condition trees, or the error, with one expected
// string per case. The main path is a single helper that tokenizes the text, hands tokens and
// parameters to the parser, and renders the outcome with a family of mutually recursive functions.
// Two parameterized suites feed it tables, one of accepted texts and one of rejected ones. The
// remaining tests cover what a table cannot hold well: the moving clock, parsed GeoJSON, lists of
// a million items and deep nesting. Rendered text is the contract here, so changing a renderer
// changes the expected strings.
const char* op_name(CondOp op) {
  static const char* names[] = {"Eq", "Neq", "Gt", "Lt", "Gte", "Lte"};
  return names[static_cast<int>(op)];
}

// Field texts may hold the bytes 0x01 and 0x02 of encoded items.
std::string shown(const std::string& s) {
  // Just these two bytes are rewritten, as ^A and ^B, and all others pass through. A
  // date-truncation field thus reads `__FUNC__DATE_TRUNC__^Bmonth__created` in an expected string.
  std::string out;
  for (char c : s) {
    if (c == '\x01') out += "^A";
    else if (c == '\x02') out += "^B";
    else out += c;
  }
  return out;
}

// Values are shown as JSON, which keeps the number kind visible: a literal 1 appears as 1.0, an
// integer parameter 7 as 7. A test can therefore tell the two apart.
std::string values_text(const std::vector<json::Value>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += json::to_string(values[i]);
  }
  return out + "]";
}

// Whole numbers keep a decimal part, so a radius of 1000 reads 1000.0 in the expected strings.
std::string num(double d) { return double_debug_form(d); }

// Points come out latitude first, the reverse of the SQL text: the vertex `1 0` in a polygon
// literal is shown as (0.0 1.0).
std::string ring_text(const Ring& ring) {
  std::string out;
  for (const GeoPoint& g : ring) out += "(" + num(g.lat) + " " + num(g.lon) + ")";
  return out;
}

// Declared ahead because the two overloads call each other: a condition with groups renders each
// group as a list, and a list renders its conditions one by one.
std::string render(const std::vector<Cond>& conds);

// Visits the variant in `kind`. The result is a compact constructor-like text, in which a
// difference in type, field order or nesting shows up as a string difference.
std::string render(const Cond& c) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The chain has to be `if constexpr`: the lambda is instantiated once per alternative, and
        // a branch that reads members such as `pattern` or `meters` would not compile for a type
        // that lacks them.
        if constexpr (std::is_same_v<T, cond::Cmp>)
          return "Cmp(" + shown(v.field) + "," + op_name(v.op) + "," + json::to_string(v.value) + ")";
        else if constexpr (std::is_same_v<T, cond::Between>)
          return "Between(" + shown(v.field) + "," + json::to_string(v.lo) + "," + json::to_string(v.hi) + ")";
        else if constexpr (std::is_same_v<T, cond::In>)
          return "In(" + shown(v.field) + "," + values_text(v.values) + ")";
        else if constexpr (std::is_same_v<T, cond::Like>)
          return std::string(v.ilike ? "ILike(" : "Like(") + v.field + "," + v.pattern + ")";
        else if constexpr (std::is_same_v<T, cond::StDWithin>)
          return "StDWithin(" + num(v.lat) + "," + num(v.lon) + "," + num(v.meters) + ")";
        else if constexpr (std::is_same_v<T, cond::StContainsPoint>)
          return "StContainsPoint(" + num(v.lat) + "," + num(v.lon) + ")";
        else if constexpr (std::is_same_v<T, cond::StWithin>)
          return "StWithin(" + ring_text(v.ring) + ")";
        else if constexpr (std::is_same_v<T, cond::StContains>)
          return "StContains(" + ring_text(v.ring) + ")";
        else if constexpr (std::is_same_v<T, cond::StIntersects>)
          return "StIntersects(" + ring_text(v.ring) + ")";
        else if constexpr (std::is_same_v<T, cond::StDistance>)
          return "StDistance(" + v.field + "," + num(v.lat) + "," + num(v.lon) + "," +
                 num(v.max_meters) + ")";
        else if constexpr (std::is_same_v<T, cond::StLength>)
          return "StLength(" + v.field + "," + num(v.min) + ")";
        else if constexpr (std::is_same_v<T, cond::StPerimeter>)
          return "StPerimeter(" + v.field + "," + num(v.min) + ")";
        else if constexpr (std::is_same_v<T, cond::StArea>)
          return "StArea(" + v.field + "," + num(v.min) + ")";
        else if constexpr (std::is_same_v<T, cond::Bm25Func>)
          return "Bm25Func(" + v.field + "," + v.query + ")";
        else if constexpr (std::is_same_v<T, cond::Bm25Filter>)
          return "Bm25Filter(" + v.field + "," + v.query + "," + num(v.min) + ")";
        else if constexpr (std::is_same_v<T, cond::VectorNear>) {
          // The empty string marks the first element, which works because a rendered number is not
          // empty. The floats are widened to double before printing, so a value such as 0.1 would
          // show its single-precision digits.
          std::string q;
          for (float f : v.query) q += (q.empty() ? "" : " ") + num(f);
          return "VectorNear(" + v.field + ",[" + q + "]," + std::to_string(v.k) + ")";
        } else if constexpr (std::is_same_v<T, cond::IsNull>)
          return std::string(v.negated ? "IsNotNull(" : "IsNull(") + shown(v.field) + ")";
        else if constexpr (std::is_same_v<T, cond::ArrayContains>)
          return "ArrayContains(" + v.field + "," + values_text(v.values) + ")";
        else if constexpr (std::is_same_v<T, cond::Not>)
          return "Not(" + render(*v.inner) + ")";
        else if constexpr (std::is_same_v<T, cond::Or>) {
          // Brackets mark off each group, which keeps `a OR b AND c` distinct from `(a OR b) AND
          // c` in the text.
          std::string out = "Or(";
          for (size_t i = 0; i < v.groups.size(); ++i)
            out += (i ? " [" : "[") + render(v.groups[i]) + "]";
          return out + ")";
        } else {
          // Reached by the one alternative not named above. If the variant gains another type,
          // this stops the build until a branch for it is added, instead of rendering it as a
          // search.
          static_assert(std::is_same_v<T, cond::SearchFilter>);
          // An absent typo count is shown as `none`, which keeps it apart from an explicit 0.
          return "Search(" + v.query + "," +
                 (v.typo ? std::to_string(*v.typo) : std::string("none")) + ")";
        }
      },
      c.kind);
}

// The conditions of a list are joined by AND, shown as a plain space. `NOT a = 1 AND b = 2` thus
// renders as two neighbours, `Not(Cmp(a,Eq,1.0)) Cmp(b,Eq,2.0)`.
std::string render(const std::vector<Cond>& conds) {
  std::string out;
  for (const Cond& c : conds) out += (out.empty() ? "" : " ") + render(c);
  return out;
}

// The conditions of `text`, then what the parser left unread, or the error.
std::string where(std::string_view text, std::vector<json::Value> params = {}) {
  // A failure in the lexer gets its own prefix, so it cannot be mistaken for an error of the
  // condition parser.
  auto tokens = tokenize(text);
  if (!tokens.ok()) return "lex error: " + parse_error_text(tokens.error());
  // The parser takes over the tokens and parameters; `tokens` must not be read after this.
  Parser p(std::move(tokens).value(), std::move(params));
  auto conds = parse_or_condition(p);
  if (!conds.ok()) return "error: " + parse_error_text(conds.error());
  std::string out = render(*conds);
  // The parser may stop before the end of the text without an error. Appending the first unread
  // token makes such a case fail, since a fully read text has no ` | ` part.
  if (!peek_token(p).is(TokenKind::Eof)) out += " | " + token_debug_text(peek_token(p));
  return out;
}

// The first element of `params` is bound to $1, the second to $2. The default lets cases without
// parameters leave it out.
struct Case {
  std::string text;
  std::string expected;
  std::vector<json::Value> params = {};
};

// AND has no node of its own: its operands stand side by side in a list, and OR gathers such lists
// as groups. Parentheses around a single condition vanish, so `(a = 1)` is just the comparison,
// while `(a = 1 AND b = 2)` becomes one group under `Or` so that it stays a unit.
class ConditionTest : public testing::TestWithParam<Case> {};

TEST_P(ConditionTest, Parses) {
  // Number literals arrive as doubles and parameters as given, hence `Cmp(x,Eq,3.0)` for a literal
  // 3 but `Cmp(n,Eq,3)` for the parameter. Numbers in an array literal pass through single
  // precision: 0.1 becomes 0.10000000149011612, and a 1 with 39 zeros overflows to infinity, which
  // JSON shows as null.
  EXPECT_EQ(where(GetParam().text, GetParam().params), GetParam().expected) << GetParam().text;
}

// Some inputs are adjusted, not refused. A typo count is clamped to 32 unsigned bits, so -3 gives
// 0 and 99999999999 gives 4294967295, and a vector count of 2.7 is cut to 2. Both `>` and `>=`
// after BM25 yield the same filter, so the tree does not record which one was written. An ANY list
// with one element collapses to an equality, while two elements, or none, stay a list.
INSTANTIATE_TEST_SUITE_P(
    Conditions, ConditionTest,
    testing::Values(
        // NOT binds tighter than AND, AND tighter than OR; parentheses.
        Case{"a = 1 AND b = 2 OR c = 3", "Or([Cmp(a,Eq,1.0) Cmp(b,Eq,2.0)] [Cmp(c,Eq,3.0)])"},
        Case{"NOT a = 1 AND b = 2", "Not(Cmp(a,Eq,1.0)) Cmp(b,Eq,2.0)"},
        Case{"NOT NOT a = 1", "Not(Not(Cmp(a,Eq,1.0)))"},
        Case{"(a = 1 AND b = 2)", "Or([Cmp(a,Eq,1.0) Cmp(b,Eq,2.0)])"},
        Case{"(a = 1)", "Cmp(a,Eq,1.0)"},
        Case{"(a = 1 OR b = 2)", "Or([Cmp(a,Eq,1.0)] [Cmp(b,Eq,2.0)])"},
        Case{"a = 1 OR b = 2 AND c = 3", "Or([Cmp(a,Eq,1.0)] [Cmp(b,Eq,2.0) Cmp(c,Eq,3.0)])"},
        // Comparison forms.
        Case{"x <> 1 AND x != 1", "Cmp(x,Neq,1.0) Cmp(x,Neq,1.0)"},
        Case{"x > -5 AND x < 1 AND x >= 2 AND x <= 3",
             "Cmp(x,Gt,-5.0) Cmp(x,Lt,1.0) Cmp(x,Gte,2.0) Cmp(x,Lte,3.0)"},
        Case{"x = NULL AND y = TRUE AND z != 'a'",
             "Cmp(x,Eq,null) Cmp(y,Eq,true) Cmp(z,Neq,\"a\")"},
        Case{"v = [0.1, 1" + std::string(39, '0') + "]", "Cmp(v,Eq,[0.10000000149011612,null])"},
        Case{"x BETWEEN 1 AND 5.5", "Between(x,1.0,5.5)"},
        Case{"x IN (1, 'a', NULL)", "In(x,[1.0,\"a\",null])"},
        Case{"x NOT IN (1)", "Not(In(x,[1.0]))"},
        Case{"name LIKE 'a%' AND name ILIKE $1", "Like(name,a%) ILike(name,B%)", {"B%"}},
        Case{"x IS NULL AND y IS NOT NULL", "IsNull(x) IsNotNull(y)"},
        // = ANY and @> lists.
        Case{"x = ANY($1)", "Cmp(x,Eq,7)", {json::Value(json::Array{7})}},
        Case{"x = ANY($1)", "In(x,[7,8])", {json::Value(json::Array{7, 8})}},
        Case{"x = ANY($1)", "Cmp(x,Eq,7)", {7}},
        Case{"x = ANY([])", "In(x,[])"},
        Case{"x = ANY([1 'a',, 2])", "In(x,[1.0,\"a\",2.0])"},
        Case{"x = ANY(3)", "Cmp(x,Eq,3.0)"},
        Case{"tags @> 'red'", "ArrayContains(tags,[\"red\"])"},
        Case{"tags @> ['red' 'blue']", "ArrayContains(tags,[\"red\",\"blue\"])"},
        // Names: keywords as their lower-case text, strings exactly.
        Case{"key = 'a' AND 'Key' = 'b'", "Cmp(key,Eq,\"a\") Cmp(Key,Eq,\"b\")"},
        Case{"count BETWEEN 1 AND 5", "Between(count,1.0,5.0)"},
        Case{"hour > 3", "Cmp(hour,Gt,3.0)"},
        // Pseudo-fields: aggregates, time parts, truncated dates, JSON paths.
        Case{"count(*) > 5", "Cmp(__AGG__COUNT__*,Gt,5.0)"},
        Case{"COUNT(DISTINCT tag) = 3", "Cmp(__AGG__COUNTD__tag,Eq,3.0)"},
        Case{"Avg(price) <= 2", "Cmp(__AGG__AVG__price,Lte,2.0)"},
        Case{"\xC5\xBFum(x) > 1", "Cmp(__AGG__SUM__x,Gt,1.0)"},  // long s upper-cases to S
        Case{"HOUR(created) >= 9", "Cmp(__FUNC__HOUR__created,Gte,9.0)"},
        Case{"hour(t) BETWEEN 9 AND 17", "Between(__FUNC__HOUR__t,9.0,17.0)"},
        Case{"DOW(t) IN (0, 6)", "In(__FUNC__DOW__t,[0.0,6.0])"},
        Case{"DATE_TRUNC('month', created) = 'x'",
             "Cmp(__FUNC__DATE_TRUNC__^Bmonth__created,Eq,\"x\")"},
        Case{"DATE_TRUNC($1, t) = 1", "Cmp(__FUNC__DATE_TRUNC__^Bx%5F%25%01%02y__t,Eq,1.0)",
             {"x_%\x01\x02y"}},
        Case{"price->'eur'->>'net' IS NULL", "IsNull(__JP_TEXT__price__eur__net)"},
        Case{"price->'eur' = 1", "Cmp(__JP_OBJ__price__eur,Eq,1.0)"},
        Case{"data->key->>select = 1", "Cmp(__JP_TEXT__data__key__select,Eq,1.0)"},
        // Ranking and search filters.
        Case{"BM25(body, 'red') >= 1.5 AND BM25(body, 'red') > 1.5",
             "Bm25Filter(body,red,1.5) Bm25Filter(body,red,1.5)"},
        Case{"SEARCH('red shoes')", "Search(red shoes,none)"},
        Case{"SEARCH('red shoes', TYPO => 2)", "Search(red shoes,2)"},
        Case{"search('red shoes', typo = 2)", "Search(red shoes,2)"},
        Case{"SEARCH('y', typo = -3)", "Search(y,0)"},
        Case{"SEARCH('y', typo => 99999999999)", "Search(y,4294967295)"},
        Case{"VECTOR_NEAR(v, [1, 0], 1000000)", "VectorNear(v,[1.0 0.0],1000000)"},
        Case{"vector_near(v, [- 1.5 2], 2.7)", "VectorNear(v,[-1.5 2.0],2)"},
        Case{"VECTOR_NEAR(v, $1, 0)", "VectorNear(v,[1.0 0.5],0)", {json::Value(json::Array{1, 0.5})}},
        // Spatial predicates: longitude first in the text, latitude first after.
        Case{"ST_DWITHIN(location, POINT(13.4 52.5), 1000)", "StDWithin(52.5,13.4,1000.0)"},
        Case{"ST_DWITHIN(anything, POINT(0 0), 10)", "StDWithin(0.0,0.0,10.0)"},
        Case{"ST_CONTAINS(area, point(13.4 52.5))", "StContainsPoint(52.5,13.4)"},
        Case{"ST_CONTAINS(area, POLYGON((0 0, 1 0, 1 1)))",
             "StContains((0.0 0.0)(0.0 1.0)(1.0 1.0))"},
        Case{"ST_WITHIN(geom, POLYGON((0 0, 2 0, 2 1, 0 0)))",
             "StWithin((0.0 0.0)(0.0 2.0)(1.0 2.0)(0.0 0.0))"},
        Case{"ST_INTERSECTS(geom, POLYGON((5 5)))", "StIntersects((5.0 5.0))"},
        Case{"ST_DISTANCE(geom, POINT(1 2), 500)", "StDistance(geom,2.0,1.0,500.0)"},
        Case{"ST_AREA(geom, 100) AND ST_LENGTH(r, $1) AND st_perimeter(r, 3)",
             "StArea(geom,100.0) StLength(r,2.0) StPerimeter(r,3.0)", {2}},
        // Parameters keep their JSON kind.
        Case{"n = $1 AND n > $1", "Cmp(n,Eq,3) Cmp(n,Gt,3)", {3}},
        // A parameter keeps its kind: an integer bound stays exact.
        Case{"x BETWEEN $1 AND $2", "Between(x,1,2.5)", {1, 2.5}}));

// Shares the case type with the suite above, but here `expected` holds the message without its
// prefix.
class ConditionErrorTest : public testing::TestWithParam<Case> {};

TEST_P(ConditionErrorTest, FailsWithItsMessage) {
  // Because lexer failures carry the prefix `lex error: `, a text that does not get past the lexer
  // cannot pass this check.
  EXPECT_EQ(where(GetParam().text, GetParam().params), "error: " + GetParam().expected)
      << GetParam().text;
}

// The long form appears when some other token stands where the operator belongs. If the text
// simply ends there, the message is the shorter `expected comparison operator`.
const char kCmpOps[] =
    "comparison operator (=, !=, <>, >, <, >=, <=, BETWEEN, IN, NOT IN, LIKE, ILIKE)";

// Messages quote the debug text of the offending token, so they depend on how the lexer splits the
// input. `a-1 = 2` is read as a name followed by the number -1, and so fails for want of an
// operator; `1e20` is the number 1 followed by the name `e20`, and so fails at the closing
// parenthesis. A parameter index is checked against the number of values supplied: with two values
// $3 is out of range, and the largest 64-bit index is reported in the same way instead of wrapping
// round.
INSTANTIATE_TEST_SUITE_P(
    Conditions, ConditionErrorTest,
    testing::Values(
        Case{"", "unexpected end of input, expected identifier"},
        Case{"x", "unexpected end of input, expected comparison operator"},
        Case{"a-1 = 2", std::string("expected ") + kCmpOps + ", got `Num(-1.0)`"},
        Case{"data->>a->b = 1", std::string("expected ") + kCmpOps + ", got `Arrow`"},
        Case{"SEARCH('y', typo => 1e20)", "expected ), got `Ident(\"e20\")`"},
        Case{"x LIKE", "unexpected end of input, expected string literal"},
        Case{"x NOT LIKE 'a%'", "expected IN, got `Kw(Like)`"},
        Case{"x = 1 AND", "unexpected end of input, expected identifier"},
        Case{"5 = x", "expected identifier, got `Num(5.0)`"},
        Case{"$1 = 2", "expected identifier, got `Param(1)`", {1}},
        Case{"x IS 1", "expected NULL, got `Num(1.0)`"},
        Case{"x BETWEEN 1 2", "expected AND, got `Num(2.0)`"},
        Case{"(a = 1", "unexpected end of input, expected )"},
        Case{"x = y", "expected value, got `Ident(\"y\")`"},
        Case{"x = SELECT", "expected value, got `Kw(Select)`"},
        Case{"x = 1" + std::string(400, '0'), "invalid number: `inf`"},
        Case{"x = now(", "unexpected end of input, expected )"},
        Case{"x = NOW END", "expected (, got `Kw(End)`"},
        Case{"g = ST_GeomFromGeoJSON('{\"type\": \"Point\"}')",
             "invalid value: ST_GeomFromGeoJSON: not a valid GeoJSON geometry (must have "
             "\"type\" and \"coordinates\" or \"geometries\")"},
        Case{"g = ST_GeomFromGeoJSON('[1]')",
             "invalid value: ST_GeomFromGeoJSON: not a valid GeoJSON geometry (must have "
             "\"type\" and \"coordinates\" or \"geometries\")"},
        Case{"x IN ()", "expected value, got `RParen`"},
        Case{"x IN (1 2)", "expected ), got `Num(2.0)`"},
        // Aggregates take = != <> < > <= >= only, and a name (or * for COUNT).
        Case{"count(*) LIKE 'a'",
             "expected comparison operator after aggregate function, got `Kw(Like)`"},
        Case{"sum(*) > 1", "expected identifier, got `Star`"},
        Case{"count(DISTINCT *) > 1", "expected identifier, got `Star`"},
        Case{"BM25(body, 'red') = 1.5", "expected > or >= after BM25(...), got `Eq`"},
        Case{"BM25(body, 'red')", "expected > or >= after BM25(...), got `Eof`"},
        Case{"bm25 > 1", "expected (, got `Gt`"},
        Case{"SEARCH('red shoes', fuzz => 1)", "expected typo, got `fuzz`"},
        Case{"SEARCH('x', typo 2)", "expected => or =, got `Num(2.0)`"},
        Case{"SEARCH(x)", "expected string literal, got `Ident(\"x\")`"},
        Case{"VECTOR_NEAR(v, [1], 1000001)", "invalid value: VECTOR_NEAR k too large (> 1000000)"},
        Case{"VECTOR_NEAR(v, [1], -1)", "invalid value: expected non-negative integer, got -1"},
        Case{"VECTOR_NEAR(v [1], 1)", "expected ,, got `LBracket`"},
        Case{"VECTOR_NEAR(v, [1, $1], 1)", "expected number or ], got `Param(1)`", {1}},
        Case{"VECTOR_NEAR(v, [1, -], 1)", "expected number after -, got `RBracket`"},
        Case{"VECTOR_NEAR(v, [1", "expected number or ], got `Eof`"},
        Case{"VECTOR_NEAR(v, 1, 1)", "expected [, got `Num(1.0)`"},
        // Ordering comparisons need a number.
        Case{"price > 'abc'", "expected number, got `Str(\"abc\")`"},
        Case{"price >= TRUE", "expected number, got `Kw(True)`"},
        Case{"price <= [1, 2]", "expected number, got `LBracket`"},
        Case{"price < NULL", "expected number, got `Kw(Null)`"},
        Case{"count(*) > 'x'", "expected number, got `Str(\"x\")`"},
        Case{"price > $1", "parameter $1: expected number", {"abc"}},
        // Parameters of the wrong kind or out of range.
        Case{"x LIKE $1", "parameter $1: expected string", {5}},
        Case{"x BETWEEN $1 AND 2", "parameter $1: expected number", {"a"}},
        Case{"VECTOR_NEAR(v, $1, 2)", "parameter $1: expected array of numbers", {"s"}},
        Case{"VECTOR_NEAR(v, $1, 2)", "parameter $1: expected array of numbers",
             {json::Value(json::Array{1, "a"})}},
        Case{"x = $3", "parameter $3 out of range (only 2 parameter(s) provided)", {1, 2}},
        Case{"x = $18446744073709551615",
             "parameter $18446744073709551615 out of range (only 0 parameter(s) provided)"},
        Case{"x = ANY($2)", "parameter $2 out of range (only 1 parameter(s) provided)", {1}},
        // Spatial predicates.
        Case{"ST_DWITHIN(loc, POINT(13.4, 52.5), 1)", "expected number, got `Comma`"},
        Case{"ST_WITHIN(g, POLYGON((0 0, 1 0, 1 1, 0 0), (0.2 0.2, 0.4 0.2, 0.4 0.4, 0.2 0.2)))",
             "expected ), got `Comma`"},
        Case{"ST_CONTAINS(area, LINESTRING(0 0, 1 1))",
             "expected POINT or POLYGON, got `LINESTRING`"},
        Case{"ST_DWITHIN(loc, PT(1 2), 3)", "expected POINT, got `PT`"},
        Case{"ST_WITHIN(g, POLY((0 0)))", "expected POLYGON, got `POLY`"},
        Case{"ST_LENGTH(route, $1)", "parameter $1: expected number", {"s"}},
        Case{"ST_DWITHIN(loc POINT(1 2), 3)", "expected ,, got `Ident(\"POINT\")`"},
        Case{"ST_AREA(g, 1", "unexpected end of input, expected )"}));

// Works on the tree itself, not on rendered text, because the value depends on the clock and no
// fixed string could match it.
TEST(Conditions, NowIsAnIntegerAndStaysValidForOrderingComparisons) {
  auto tokens = tokenize("created > NOW()");
  ASSERT_TRUE(tokens.ok());
  Parser p(std::move(tokens).value(), {});
  auto conds = parse_or_condition(p);
  ASSERT_TRUE(conds.ok()) << parse_error_text(conds.error());
  // Throws if the condition is of another kind, which also fails the test.
  const auto& cmp = std::get<cond::Cmp>((*conds)[0].kind);
  // Must be fatal: the next line dereferences the integer. The kind matters too, since other
  // number literals become doubles while the current time stays an exact integer.
  ASSERT_TRUE(cmp.value.is_integer());
  // A lower bound is enough, as the clock moves on between runs.
  EXPECT_GT(*cmp.value.as_i64(), int64_t{1600000000000});
}

TEST(Conditions, GeoJsonLiteralIsTheParsedObject) {
  // The expected text lists `coordinates` before `type`, the reverse of the input. The comparison
  // is therefore with the parsed object written out again, not with the literal as typed.
  EXPECT_EQ(where("g = ST_GeomFromGeoJSON('{\"type\":\"Point\",\"coordinates\":[1,2]}')"),
            "Cmp(g,Eq,{\"coordinates\":[1,2],\"type\":\"Point\"})");
  // Compares the start of the message alone, because what follows is the JSON reader's own
  // wording. Searching backwards from position 0 can match at the very start and nowhere else, and
  // gives 0 when it does.
  std::string bad = where("g = ST_GeomFromGeoJSON('{oops')");
  EXPECT_EQ(bad.rfind("error: invalid value: ST_GeomFromGeoJSON: invalid JSON: ", 0), 0u) << bad;
}

TEST(Conditions, InListIsBoundedAfterReading) {
  // The list opens with one item and the loop adds 999999, which makes exactly 1000000, the
  // largest size accepted. The second check below adds one more and must fail.
  std::string list = "x IN (0";
  for (int i = 1; i < 1000000; ++i) list += ",1";
  // The first 14 characters cover the opening and two items, which shows the list was accepted
  // without building an expected string of a million entries.
  EXPECT_EQ(where(list + ")").substr(0, 14), "In(x,[0.0,1.0,");
  EXPECT_EQ(where(list + ",2)"), "error: invalid value: IN list too large (> 1000000)");
}

TEST(Conditions, NestingIsBounded) {
  // Builds the nested texts; with n of 0 it would give an empty string.
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // The limit is inclusive: 256 levels parse and level 257 is refused. NOT and an opening
  // parenthesis take a level each and draw on the same budget.
  const std::string too_deep = "error: invalid value: expression nesting too deep (> 256 levels)";
  // Eight characters are enough to tell a tree of nested negations from an error text.
  EXPECT_EQ(where(repeat("NOT ", 256) + "a = 1").substr(0, 8), "Not(Not(");
  EXPECT_EQ(where(repeat("NOT ", 257) + "a = 1"), too_deep);
  // Far past the limit the same error must come back. Without a bound, recursion this deep could
  // exhaust the stack.
  EXPECT_EQ(where(repeat("NOT ", 100000) + "a = 1"), too_deep);
  // Each pair of parentheses holds one condition and so leaves no node, which is why 256 of them
  // reduce to the bare comparison.
  EXPECT_EQ(where(repeat("(", 256) + "a = 1" + repeat(")", 256)), "Cmp(a,Eq,1.0)");
  EXPECT_EQ(where(repeat("(", 257) + "a = 1" + repeat(")", 257)), too_deep);
  // Every `(NOT ` costs two levels, one for the parenthesis and one for the negation. Fifty of
  // them use 100 and pass; the 200 in the next check need 400 and fail, though neither kind alone
  // exceeds 256.
  EXPECT_EQ(where(repeat("(NOT ", 50) + "a = 1" + repeat(")", 50)).substr(0, 8), "Not(Not(");
  EXPECT_EQ(where(repeat("(NOT ", 200) + "a = 1" + repeat(")", 200)), too_deep);
  // Levels are given back: siblings do not add up.
  EXPECT_EQ(where(repeat("(a = 1) AND ", 300) + "NOT b = 2").substr(0, 13), "Cmp(a,Eq,1.0)");
}

}  // namespace
}  // namespace quendal::sql
