// JSON forms of score expressions, comparison operators, vector metrics and
// CASE items: written back byte for byte, both record forms read, and the
// exact refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "query/plan/score_json.h"
#include "test_support.h"

using namespace quendal;
using namespace quendal::query;

using namespace quendal::test_support;

namespace {

// What a text reads as, written back; `kind` picks the reader.
enum class Reads { Expr, CmpOp, Metric, Case };

// Runs one text through the reader and writer of its kind. Any refusal leaves through the macros
// as an error result, so a partly written string is never returned.
Result<std::string> read_and_write(Reads kind, const std::string& text) {
  // parse_plain_case takes the whole text and refuses trailing characters itself, so this kind
  // needs neither the Reader nor the finish() call below.
  if (kind == Reads::Case) {
    QD_ASSIGN_OR_RETURN(PlainCase pc, parse_plain_case(text));
    std::string out;
    serialize_plain_case(pc, out);
    return out;
  }
  json::Reader r(text);
  std::string out;
  switch (kind) {
    // The braces give each case its own scope; without them a later label would jump past the
    // initialisation of e or op, which does not compile.
    case Reads::Expr: {
      QD_ASSIGN_OR_RETURN(ScoreExpr e, deserialize_score_expr(r));
      serialize_score_expr(e, out);
      break;
    }
    case Reads::CmpOp: {
      QD_ASSIGN_OR_RETURN(CmpOp op, deserialize_cmp_op(r));
      serialize_cmp_op(op, out);
      break;
    }
    // Only Metric gets here, since Case has already returned. A new kind needs its own label, or
    // it would be read as a metric.
    default: {
      QD_ASSIGN_OR_RETURN(VectorMetric m, deserialize_vector_metric(r));
      serialize_vector_metric(m, out);
      break;
    }
  }
  // A reader stops after its one value, so this is what refuses text left behind it. Trailing
  // blanks are accepted, as the spaced-out Neg row shows.
  QD_TRY(r.finish());
  return out;
}

// One row of the tables. At most one of out and error is set, and error decides which half of the
// test runs; build rows with ok() and refused() to keep it so.
struct Case {
  Reads kind;
  const char* in;
  const char* out;    // written text; nullptr when it is `in` itself
  const char* error;  // set when the text is refused
};

// GoogleTest uses this to print the parameter, so a failing row is named by its input text rather
// than by the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.in; }

Case ok(Reads kind, const char* in, const char* out = nullptr) { return {kind, in, out, nullptr}; }
Case refused(Reads kind, const char* in, const char* error) { return {kind, in, nullptr, error}; }

class ScoreText : public ::testing::TestWithParam<Case> {};

TEST_P(ScoreText, ReadsAndWritesBackOrRefuses) {
  const Case& c = GetParam();
  auto out = read_and_write(c.kind, c.in);
  // The ASSERTs stop the row before a missing value or error is read, and print the unexpected
  // one. Some rows give the error position and others leave it out; expect_error_text does the
  // comparison.
  if (c.error != nullptr) {
    ASSERT_FALSE(out.ok()) << *out;
    expect_error_text(out.error().message, c.error);
  } else {
    ASSERT_TRUE(out.ok()) << out.error().message;
    // A row without its own output text claims that its input is already in written form and must
    // come back byte for byte.
    EXPECT_EQ(*out, c.out ? c.out : c.in);
    // What was written reads again to the same text.
    auto again = read_and_write(c.kind, *out);
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(*again, *out);
  }
}

// The first rows are already in written form; -0.0 keeps its sign and 1e+16 its exponent. The
// later rows show what the writer normalises: integers become floats (3 is written 3.0), members
// come out in a fixed order, an unknown member such as x is skipped with its whole value, and
// blanks disappear. A struct variant may also arrive as an array, whose elements are taken by
// position: ["f",1,2] is field f, lat 1.0, lon 2.0.
INSTANTIATE_TEST_SUITE_P(
    ScoreExpressions, ScoreText,
    ::testing::Values(
        ok(Reads::Expr, R"({"Lit":0.5})"),
        ok(Reads::Expr, R"({"Field":"price"})"),
        ok(Reads::Expr, R"({"Bm25":{"field":"body","query":"red shoes"}})"),
        ok(Reads::Expr, R"({"Bm25Norm":{"field":"body","query":"red shoes","k":1.2}})"),
        ok(Reads::Expr, R"({"SearchScore":{"query":"shoes"}})"),
        ok(Reads::Expr, R"({"VectorCosine":{"field":"embedding","query":[0.25,-1.0,3.5]}})"),
        ok(Reads::Expr, R"({"VectorL2":{"field":"embedding","query":[0.25,-1.0,3.5]}})"),
        ok(Reads::Expr, R"({"VectorDot":{"field":"e","query":[]}})"),
        ok(Reads::Expr, R"({"VectorL1":{"field":"e","query":[1e+13]}})"),
        ok(Reads::Expr, R"({"StDistance":{"field":"location","lat":52.52,"lon":13.405}})"),
        ok(Reads::Expr, R"({"Div":[{"Field":"likes"},{"Lit":10.0}]})"),
        ok(Reads::Expr, R"({"Neg":{"Field":"price"}})"),
        ok(Reads::Expr, R"({"Sub":[{"Bm25":{"field":"body","query":"shoes"}},{"Mul":[{"Lit":0.5},{"Field":"price"}]}]})"),
        ok(Reads::Expr, R"({"Add":[{"Lit":-0.0},{"Neg":{"Lit":1e+16}}]})"),
        ok(Reads::Expr, R"({"Lit":3})", R"({"Lit":3.0})"),
        ok(Reads::Expr, R"({"Bm25":{"query":"q","x":[1,2],"field":"f"}})", R"({"Bm25":{"field":"f","query":"q"}})"),
        ok(Reads::Expr, R"({"Bm25":["f","q"]})", R"({"Bm25":{"field":"f","query":"q"}})"),
        ok(Reads::Expr, R"({"StDistance":["f",1,2]})", R"({"StDistance":{"field":"f","lat":1.0,"lon":2.0}})"),
        ok(Reads::Expr, R"({"VectorCosine":{"field":"e","query":[1, 2.5, -3]}})",
           R"({"VectorCosine":{"field":"e","query":[1.0,2.5,-3.0]}})"),
        ok(Reads::Expr, " { \"Neg\" : { \"Lit\" : 2 } } ", R"({"Neg":{"Lit":2.0}})")));

// Columns count from 1 and name the last character read: in {"Lit":null} the null ends at column
// 11. Too few elements are reported as a length, but a third operand of Mul is reported as
// trailing characters, because the reader takes two and then expects the closing bracket. Variant
// names are case-sensitive, so lit is unknown. The number -1e39 fits a double but exceeds the
// float range of about 3.4e38, so it is refused instead of becoming infinite.
INSTANTIATE_TEST_SUITE_P(
    ScoreRefusals, ScoreText,
    ::testing::Values(
        refused(Reads::Expr, R"({"Bm25":{"field":"f"}})", "missing field `query`"),
        refused(Reads::Expr, R"({"Bm25":{"field":"f","field":"g","query":"q"}})", "duplicate field `field`"),
        refused(Reads::Expr, R"("Add")", "invalid type: unit variant, expected tuple variant at line 1 column 5"),
        refused(Reads::Expr, R"("Lit")", "invalid type: unit variant, expected newtype variant"),
        refused(Reads::Expr, R"("SearchScore")", "invalid type: unit variant, expected struct variant"),
        refused(Reads::Expr, R"({"Add":[{"Lit":1.0}]})",
                "invalid length 1, expected tuple variant ScoreExpr::Add with 2 elements"),
        refused(Reads::Expr, R"({"Div":{"left":{"Lit":1.0}}})", "invalid type: map, expected tuple variant ScoreExpr::Div"),
        refused(Reads::Expr, R"({"Mul":[{"Lit":1.0},{"Lit":1.0},{"Lit":1.0}]})", "trailing characters"),
        refused(Reads::Expr, R"({"SearchScore":[]})",
                "invalid length 0, expected struct variant ScoreExpr::SearchScore with 1 element"),
        refused(Reads::Expr, R"({"Bm25Norm":["f","q"]})",
                "invalid length 2, expected struct variant ScoreExpr::Bm25Norm with 3 elements"),
        refused(Reads::Expr, R"({"lit":1.0})",
                "unknown variant `lit`, expected one of `Lit`, `Field`, `Bm25`, `Bm25Norm`, `SearchScore`, "
                "`VectorCosine`, `VectorL2`, `VectorDot`, `VectorL1`, `StDistance`, `Add`, `Sub`, `Mul`, "
                "`Div`, `Neg` at line 1 column 6"),
        refused(Reads::Expr, R"({"Lit":1.0,"Field":"x"})", "expected `}` after the only member of a variant"),
        refused(Reads::Expr, R"({"Lit":null})", "invalid type: null, expected f64 at line 1 column 11"),
        refused(Reads::Expr, R"({"Bm25Norm":["f","q",true]})", "invalid type: boolean `true`, expected f64"),
        refused(Reads::Expr, R"({"Field":1})", "invalid type: integer `1`, expected a string"),
        refused(Reads::Expr, R"({"VectorL1":{"field":"e","query":[1, null]}})", "invalid type: null, expected f32"),
        refused(Reads::Expr, R"({"VectorDot":{"field":"e","query":[-1e39]}})",
                "invalid value: floating point `-1e+39`, expected a finite f32 at line 1 column 40"),
        refused(Reads::Expr, R"({"VectorL1":{"field":"e","query":"x"}})", "invalid type: string \"x\", expected a sequence"),
        refused(Reads::Expr, R"([1])", "invalid type: sequence, expected enum ScoreExpr")));

// Names without data may be read as a plain string or as an object with a null value, but they are
// written as the string. The object form accepts nothing except null and just one member. Names
// must match exactly: gte is refused, and Manhattan is not taken as another name for L1.
INSTANTIATE_TEST_SUITE_P(
    OperatorsAndMetrics, ScoreText,
    ::testing::Values(
        ok(Reads::CmpOp, R"("Gte")"),
        ok(Reads::CmpOp, R"({"Gte":null})", R"("Gte")"),
        ok(Reads::CmpOp, R"("ILike")"),
        ok(Reads::Metric, R"("L2")"),
        ok(Reads::Metric, R"({ "Dot" : null })", R"("Dot")"),
        refused(Reads::CmpOp, R"({"Gte":1})", "invalid type: integer `1`, expected unit at line 1 column 8"),
        refused(Reads::CmpOp, R"({"Gte":[]})", "invalid type: sequence, expected unit"),
        refused(Reads::CmpOp, R"({"Gte":null,"Lt":null})", "expected `}` after the only member of a variant"),
        refused(Reads::CmpOp, R"("gte")",
                "unknown variant `gte`, expected one of `Eq`, `Neq`, `Lt`, `Gt`, `Lte`, `Gte`, `ILike` at line 1 column 5"),
        refused(Reads::Metric, R"({"Manhattan":null})",
                "unknown variant `Manhattan`, expected one of `Cosine`, `L2`, `Dot`, `L1`"),
        refused(Reads::Metric, R"(2)", "invalid type: integer `2`, expected enum VectorMetric")));

// Each branch is a pair of condition and result. The text is in written form already, with members
// in order and no blanks, so it must come back unchanged.
constexpr const char* kAgeCase =
    R"({"branches":[[{"var":"","field":"age","op":"Lt","val":13},"child"],[{"var":"","field":"age","op":"Lt","val":20},"teen"]],"else_val":"adult"})";

// Conditions and the whole item may be objects or arrays, and both are written as objects. Values
// inside val, results and else_val keep their number form, so 1.0 stays 1.0 and -2 stays an
// integer, unlike a Lit; their object keys are sorted. An empty branch list is accepted, but
// else_val must be present even when it is null. In [[]] the inner array is the branch list, so
// the length reported is 1. The stray x is reported at its own column, 33.
INSTANTIATE_TEST_SUITE_P(
    CaseItems, ScoreText,
    ::testing::Values(
        ok(Reads::Case, kAgeCase),
        ok(Reads::Case, R"({"branches":[],"else_val":null})"),
        ok(Reads::Case, R"({"else_val":{"b":[1.5,-2],"a":true},"branches":[[["n","age","Gte",18],{"y":1,"x":2}]],"z":0})",
           R"({"branches":[[{"var":"n","field":"age","op":"Gte","val":18},{"x":2,"y":1}]],"else_val":{"a":true,"b":[1.5,-2]}})"),
        ok(Reads::Case, R"([[[{"op":{"Eq":null},"val":1.0,"field":"a","var":""},2]],3])",
           R"({"branches":[[{"var":"","field":"a","op":"Eq","val":1.0},2]],"else_val":3})"),
        ok(Reads::Case, "{\"branches\":[],\"else_val\":null} \n\t", R"({"branches":[],"else_val":null})"),
        refused(Reads::Case, R"({"branches":[[{"var":"","field":"a","op":"Eq","val":1}]],"else_val":null})",
                "invalid length 1, expected a tuple of size 2"),
        refused(Reads::Case, R"({"branches":[[{"var":"","field":"a","op":"Eq"},1]],"else_val":null})",
                "missing field `val`"),
        refused(Reads::Case, R"({"branches":[[["n","age","Gte"],1]],"else_val":null})",
                "invalid length 3, expected struct CaseCond with 4 elements"),
        refused(Reads::Case, R"({"branches":[[["n",1,"Gte",2],1]],"else_val":null})",
                "invalid type: integer `1`, expected a string"),
        refused(Reads::Case, R"({"branches":[[["n","a","Like",2],1]],"else_val":null})",
                "unknown variant `Like`, expected one of `Eq`, `Neq`, `Lt`, `Gt`, `Lte`, `Gte`, `ILike`"),
        refused(Reads::Case, R"([[]])", "invalid length 1, expected struct PlainCase with 2 elements"),
        refused(Reads::Case, R"({"branches":{},"else_val":null})", "invalid type: map, expected a sequence"),
        refused(Reads::Case, R"({"branches":[]})", "missing field `else_val`"),
        refused(Reads::Case, R"({"branches":[],"else_val":null} x)", "trailing characters at line 1 column 33"),
        refused(Reads::Case, R"({"branches":[],"else_val":null}{})", "trailing characters")));

// A `PlainCase` whose ELSE value is `depth` nested arrays: the object and
// the arrays are open at once.
std::string deep_else(int depth) {
  // A depth of 2 gives {"branches":[],"else_val":[[]]}. This is also the written form, so the same
  // text serves as input and as expected output.
  return R"({"branches":[],"else_val":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST(ScoreText, CaseNestingBudgetCountsTheEnclosingObject) {
  // 126 arrays plus the enclosing object make 127 open levels, the deepest that is accepted. One
  // more array makes 128 and is refused with an error, so a budget that forgot the object would
  // fail the second half of this test.
  auto within = parse_plain_case(deep_else(126));
  ASSERT_TRUE(within.ok()) << within.error().message;
  std::string out;
  serialize_plain_case(*within, out);
  EXPECT_EQ(out, deep_else(126));

  auto beyond = parse_plain_case(deep_else(127));
  ASSERT_FALSE(beyond.ok());
  expect_error_text(beyond.error().message, "recursion limit exceeded");
}

TEST(ScoreText, CaseConditionWritesMembersInDeclarationOrder) {
  std::string out;
  serialize_case_cond(CaseCond{"", "age", CmpOp::Gte, json::Value(18)}, out);
  EXPECT_EQ(out, R"({"var":"","field":"age","op":"Gte","val":18})");

  // The members of the condition keep the order var, field, op, val, while those of the value are
  // sorted by key: b before a goes in, a before b comes out.
  auto val = json::parse(R"({"b":1,"a":2})");
  ASSERT_TRUE(val.ok());
  // Emptied so that the next comparison sees the second condition alone.
  out.clear();
  serialize_case_cond(CaseCond{"n", "tag", CmpOp::ILike, *val}, out);
  EXPECT_EQ(out, R"({"var":"n","field":"tag","op":"ILike","val":{"a":2,"b":1}})");
}

TEST(ScoreText, VectorQueriesAreSinglePrecision) {
  std::string out;
  serialize_score_expr(ScoreExpr::VectorDot{"e", {0.1f, 1e13f, std::numeric_limits<float>::infinity()}}, out);
  // Each element is written with the shortest digits that identify the float: 0.1f gives 0.1,
  // where widening it to a double first would give 0.10000000149011612. JSON has no infinity, so
  // null is written. The reader refuses null in a query vector, so such an expression does not
  // survive a round trip.
  EXPECT_EQ(out, R"({"VectorDot":{"field":"e","query":[0.1,1e+13,null]}})");
  out.clear();
  serialize_score_expr(ScoreExpr::Bm25Norm{"b", "q", std::nan("")}, out);
  // The double k follows the same rule: NaN is written as null.
  EXPECT_EQ(out, R"({"Bm25Norm":{"field":"b","query":"q","k":null}})");
}

}  // namespace
