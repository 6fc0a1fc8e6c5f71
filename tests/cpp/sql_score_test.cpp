// Score-expression trees (precedence, associativity, unary minus, ranking
// functions and their arguments) and the token cursor with the small
// literal readers underneath every parser.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sql/lexer.h"
#include "sql/literals.h"
#include "sql/score_parser.h"

namespace quendal::sql {
namespace {

using query::ScoreExpr;

// Elements are separated by one space and no comma, so [1, 0, 0] comes out as [1.0 0.0 0.0]. The
// separator depends on whether anything has been written yet, which leaves an empty vector as
// plain [].
std::string floats(const std::vector<float>& v) {
  std::string out;
  for (float f : v) out += (out.empty() ? "" : " ") + double_debug_form(f);
  return "[" + out + "]";
}

// Walks the tree from the root and writes an operator as a prefix call, so precedence and
// associativity show up as nesting: 1 - 2 - 3 becomes Sub(Sub(1.0,2.0),3.0). StDistance prints
// latitude before longitude, the reverse of POINT's order in the query text.
std::string render(const ScoreExpr& e) {
  // The closing else takes whichever alternative is not listed and reads its operand, so a new
  // node kind without that member stops the build here until it gets its own branch.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ScoreExpr::Lit>) return double_debug_form(v.value);
        else if constexpr (std::is_same_v<T, ScoreExpr::Field>) return v.name;
        else if constexpr (std::is_same_v<T, ScoreExpr::Bm25>) return "Bm25(" + v.field + "," + v.query + ")";
        else if constexpr (std::is_same_v<T, ScoreExpr::Bm25Norm>)
          return "Bm25Norm(" + v.field + "," + v.query + "," + double_debug_form(v.k) + ")";
        else if constexpr (std::is_same_v<T, ScoreExpr::SearchScore>) return "SearchScore(" + v.query + ")";
        else if constexpr (std::is_same_v<T, ScoreExpr::VectorCosine>) return "Cosine(" + v.field + "," + floats(v.query) + ")";
        else if constexpr (std::is_same_v<T, ScoreExpr::VectorL2>) return "L2(" + v.field + "," + floats(v.query) + ")";
        else if constexpr (std::is_same_v<T, ScoreExpr::VectorDot>) return "Dot(" + v.field + "," + floats(v.query) + ")";
        else if constexpr (std::is_same_v<T, ScoreExpr::VectorL1>) return "L1(" + v.field + "," + floats(v.query) + ")";
        else if constexpr (std::is_same_v<T, ScoreExpr::StDistance>)
          return "StDistance(" + v.field + "," + double_debug_form(v.lat) + "," + double_debug_form(v.lon) + ")";
        else if constexpr (std::is_same_v<T, ScoreExpr::Add>) return "Add(" + render(*v.left) + "," + render(*v.right) + ")";
        else if constexpr (std::is_same_v<T, ScoreExpr::Sub>) return "Sub(" + render(*v.left) + "," + render(*v.right) + ")";
        else if constexpr (std::is_same_v<T, ScoreExpr::Mul>) return "Mul(" + render(*v.left) + "," + render(*v.right) + ")";
        else if constexpr (std::is_same_v<T, ScoreExpr::Div>) return "Div(" + render(*v.left) + "," + render(*v.right) + ")";
        else return "Neg(" + render(*v.operand) + ")";
      },
      e.kind);
}

// A failed tokenize is recorded without ending the test, since the fatal ASSERT macros cannot be
// used in a function that returns a value. The parser then starts from an empty token list, which
// its constructor completes with an Eof.
Parser parser_of(std::string_view text, std::vector<json::Value> params = {}) {
  auto tokens = tokenize(text);
  EXPECT_TRUE(tokens.ok()) << text;
  return Parser(tokens.ok() ? std::move(tokens).value() : std::vector<Token>{}, std::move(params));
}

// The expression, then the token the parser stopped at, or the error.
std::string score(std::string_view text, std::vector<json::Value> params = {}) {
  Parser p = parser_of(text, std::move(params));
  auto e = parse_additive_expr(p);
  if (!e.ok()) return "error: " + parse_error_text(e.error());
  std::string out = render(*e);
  // parse_additive_expr stops at a token that cannot continue the expression and does not call
  // that an error, so the leftover is shown here: a -1 gives a | Num(-1.0) and does not pass for a
  // lone a.
  if (!peek_token(p).is(TokenKind::Eof)) out += " | " + token_debug_text(peek_token(p));
  return out;
}

struct Case {
  std::string text;
  std::string expected;
  std::vector<json::Value> params = {};
};

class ScoreTreeTest : public testing::TestWithParam<Case> {};

TEST_P(ScoreTreeTest, Parses) {
  EXPECT_EQ(score(GetParam().text, GetParam().params), GetParam().expected) << GetParam().text;
}

// Start of the message for a token that cannot begin an operand; a case appends that token in its
// debug form. The std::string wrapper in the cases is needed because two character arrays cannot
// be joined with +.
const char kOperand[] =
    "error: expected score expression (number, field, BM25, SEARCH_SCORE, VECTOR_COSINE, "
    "VECTOR_L2, VECTOR_DOT, VECTOR_L1, ST_DISTANCE, or parentheses), got ";

// A minus directly before a digit belongs to the number: 2 * -3 holds the literal -3.0 and no Neg,
// while a -1 is a field followed by a number with no operator between them. With a space after the
// minus, a - 1 is a subtraction. A table prefix is dropped in a function's field argument, yet as
// a bare operand p.price stops at the dot. For $2 the number 0.5 is accepted and the text "0.5"
// refused, so parameters are not converted. BM25_NORM without a third argument gets 1.0.
INSTANTIATE_TEST_SUITE_P(
    Scores, ScoreTreeTest,
    testing::Values(
        Case{"1 - 2 - 3", "Sub(Sub(1.0,2.0),3.0)"}, Case{"8 / 2 / 2", "Div(Div(8.0,2.0),2.0)"},
        Case{"a + b * c", "Add(a,Mul(b,c))"}, Case{"a - b + c", "Add(Sub(a,b),c)"},
        Case{"-a * b", "Mul(Neg(a),b)"}, Case{"- -x", "Neg(Neg(x))"},
        Case{"--x", std::string(kOperand) + "`Eof`"},  // two dashes start a comment
        Case{"2 * -3", "Mul(2.0,-3.0)"}, Case{"(1 + 2) * 3", "Mul(Add(1.0,2.0),3.0)"},
        Case{"a - 1", "Sub(a,1.0)"}, Case{"a -1", "a | Num(-1.0)"},
        Case{"BM25(body, 'red') * 2 + 1", "Add(Mul(Bm25(body,red),2.0),1.0)"},
        Case{"BM25(p.body, 'red')", "Bm25(body,red)"},
        Case{"BM25_NORM(body, 'red')", "Bm25Norm(body,red,1.0)"},
        Case{"bm25_norm(body, $1, 2.5)", "Bm25Norm(body,red,2.5)", {"red"}},
        Case{"SEARCH_SCORE('shoes')", "SearchScore(shoes)"},
        Case{"ST_DISTANCE(n.location, POINT(13.4 52.5))", "StDistance(location,52.5,13.4)"},
        Case{"vector_l2(embedding, [1, 0, 0])", "L2(embedding,[1.0 0.0 0.0])"},
        Case{"VECTOR_COSINE(e, $1) + VECTOR_DOT(e, [1]) + VECTOR_L1(e, [2])",
             "Add(Add(Cosine(e,[0.5 1.0]),Dot(e,[1.0])),L1(e,[2.0]))", {json::Value(json::Array{0.5, 1})}},
        Case{"price->'eur' * 2", "Mul(__JP_OBJ__price__eur,2.0)"},
        Case{"p.price", "p | Dot"},
        Case{"$2", "0.5", {1, 0.5}},
        Case{"$2", "error: parameter $2: expected number", {1, "0.5"}},
        Case{"$3", "error: parameter $3 out of range (only 2 parameter(s) provided)", {1, 2}},
        Case{"VECTOR_COSINE(e, $1)", "error: parameter $1: expected array of numbers", {"x"}},
        Case{"count * 2", std::string(kOperand) + "`Kw(Count)`"},
        Case{"'x' + 1", std::string(kOperand) + "`Str(\"x\")`"},
        Case{"", std::string(kOperand) + "`Eof`"},
        Case{"1 +", std::string(kOperand) + "`Eof`"},
        Case{"bm25 + 1", "error: expected (, got `Plus`"},
        Case{"(1 + 2", "error: unexpected end of input, expected )"},
        Case{"ST_DISTANCE(g, POINT(1, 2))", "error: expected number, got `Comma`"},
        Case{"BM25(body)", "error: expected ,, got `RParen`"}));

// Signs, operators and parentheses all draw on one limit. The last check has 200 groups (-x), each
// with a parenthesis and a sign: 400 levels if they piled up, but the groups return theirs and
// only the 200 multiplications add up.
TEST(ScoreNesting, OperatorsAndSignsTakeLevels) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string too_deep = "error: invalid value: expression nesting too deep (> 256 levels)";
  // Eight characters cover two nested nodes, enough to tell a tree from the error text without
  // spelling out 256 levels.
  EXPECT_EQ(score(repeat("- ", 256) + "x").substr(0, 8), "Neg(Neg(");
  EXPECT_EQ(score(repeat("- ", 257) + "x"), too_deep);
  // The chain groups to the left, so 256 operators make a tree 256 deep although the text itself
  // has no nesting.
  EXPECT_EQ(score("x" + repeat(" * x", 256)).substr(0, 8), "Mul(Mul(");
  EXPECT_EQ(score("x" + repeat(" * x", 257)), too_deep);
  EXPECT_EQ(score("x" + repeat(" - x", 257)), too_deep);
  EXPECT_EQ(score(repeat("(", 257) + "x" + repeat(")", 257)), too_deep);
  // Levels are given back when an operand is finished.
  EXPECT_EQ(score(repeat("(-x) * ", 200) + "x").substr(0, 8), "Mul(Mul(");
}

TEST(Cursor, NeverPassesTheEnd) {
  Parser p = parser_of("a");
  EXPECT_EQ(advance_token(p), Token::ident("a"));
  EXPECT_EQ(advance_token(p), Token::of(TokenKind::Eof));
  EXPECT_EQ(advance_token(p), Token::of(TokenKind::Eof));
  // The list holds a and Eof, so pos rests on index 1, the Eof, however often the cursor is
  // advanced after that.
  EXPECT_EQ(p.pos, 1u);
  EXPECT_EQ(peek_token_at(p, 5), Token::of(TokenKind::Eof));
  // A list without its Eof gets one.
  Parser bare({Token::ident("x")}, {});
  EXPECT_EQ(bare.tokens.size(), 2u);
}

TEST(Cursor, ExpectKeywordDoesNotMoveOnFailure) {
  Parser p = parser_of("SELECT x");
  ASSERT_TRUE(expect_keyword(p, Keyword::Select, "SELECT").ok());
  auto wrong = expect_keyword(p, Keyword::From, "FROM");
  EXPECT_EQ(parse_error_text(wrong.error()), "expected FROM, got `Ident(\"x\")`");
  // Still on x: the failed call left the cursor alone, so a caller can try another keyword on the
  // same token.
  EXPECT_EQ(p.pos, 1u);
  // Steps over x to reach the Eof, where the message changes from naming the found token to an
  // unexpected end of input.
  advance_token(p);
  auto at_end = expect_keyword(p, Keyword::From, "FROM");
  EXPECT_EQ(parse_error_text(at_end.error()), "unexpected end of input, expected FROM");
}

// T has to be named at the call, because it cannot be deduced from the arguments. Numbers go
// through std::to_string, which prints a double with six decimals, hence 7.000000 for the
// parameter 7.
template <typename T, typename F>
std::string read(std::string_view text, F reader, std::vector<json::Value> params = {}) {
  Parser p = parser_of(text, std::move(params));
  ParseResult<T> r = reader(p);
  if (!r.ok()) return "error: " + parse_error_text(r.error());
  if constexpr (std::is_same_v<T, std::vector<float>>) return floats(*r);
  else if constexpr (std::is_same_v<T, std::string>) return *r;
  else return std::to_string(*r);
}

TEST(LiteralReaders, ReadTheirTokensAndRefuseOthers) {
  // Commas are optional here: a missing, doubled or leading one changes nothing.
  EXPECT_EQ(read<std::vector<float>>("[1 2,,3]", parse_number_array), "[1.0 2.0 3.0]");
  EXPECT_EQ(read<std::vector<float>>("[]", parse_number_array), "[]");
  // The text - 1.5 arrives as a minus and a number and is joined by the reader; -2 is already one
  // token.
  EXPECT_EQ(read<std::vector<float>>("[, - 1.5 -2]", parse_number_array), "[-1.5 -2.0]");
  // A one and 39 zeros is 1e39, above the largest float of about 3.4e38, and becomes infinity
  // instead of an error.
  EXPECT_EQ(read<std::vector<float>>("[1" + std::string(39, '0') + "]", parse_number_array), "[inf]");
  // parse_number_array takes literals only; a $n standing for the whole vector is resolved by
  // parse_vector_literal.
  EXPECT_EQ(read<std::vector<float>>("[1, $1]", parse_number_array, {1}),
            "error: expected number or ], got `Param(1)`");
  EXPECT_EQ(read<std::vector<float>>("[1, -]", parse_number_array),
            "error: expected number after -, got `RBracket`");
  EXPECT_EQ(read<std::vector<float>>("1", parse_number_array), "error: expected [, got `Num(1.0)`");
  EXPECT_EQ(read<std::vector<float>>("$1", parse_vector_literal, {json::Value(json::Array{1, "a"})}),
            "error: parameter $1: expected array of numbers");

  EXPECT_EQ(read<std::string>("COUNT", parse_identifier), "count");
  EXPECT_EQ(read<std::string>("'my field'", parse_identifier), "my field");
  EXPECT_EQ(read<std::string>("$1", parse_identifier, {"a"}), "error: expected identifier, got `Param(1)`");
  EXPECT_EQ(read<std::string>("", parse_identifier), "error: unexpected end of input, expected identifier");
  EXPECT_EQ(read<std::string>("$2", parse_string_literal, {"a"}),
            "error: parameter $2 out of range (only 1 parameter(s) provided)");
  EXPECT_EQ(read<std::string>("$1", parse_string_literal, {5}), "error: parameter $1: expected string");
  EXPECT_EQ(read<std::string>("x", parse_string_literal),
            "error: expected string literal, got `Ident(\"x\")`");

  EXPECT_EQ(read<double>("$1", parse_number, {7}), "7.000000");
  EXPECT_EQ(read<double>("$2", parse_number, {7}),
            "error: parameter $2 out of range (only 1 parameter(s) provided)");
  EXPECT_EQ(read<double>("$1", parse_number, {"5"}), "error: parameter $1: expected number");
  EXPECT_EQ(read<uint64_t>("2.9", parse_non_negative_integer), "2");
  // Negative zero is not less than zero, so the sign alone does not cause a refusal.
  EXPECT_EQ(read<uint64_t>("-0", parse_non_negative_integer), "0");
  EXPECT_EQ(read<uint64_t>("-1", parse_non_negative_integer),
            "error: invalid value: expected non-negative integer, got -1");
  EXPECT_EQ(read<uint64_t>("$1", parse_non_negative_integer, {1e300}), "18446744073709551615");
}

// In C++, casting a double to an integer type that cannot hold its value is undefined behaviour,
// so the results are pinned to the limits of the target; saturating_u32 turns negatives and NaN
// into 0.
TEST(NumberConversions, AreDefinedForEveryDouble) {
  // As a double this literal is 2^64, one above UINT64_MAX, so a plain cast would already be out
  // of range.
  EXPECT_EQ(saturating_count(18446744073709551615.0), UINT64_MAX);
  EXPECT_EQ(saturating_count(1e300), UINT64_MAX);
  // 2^53 + 1 has no exact double, and the literal itself rounds to 2^53 before the call.
  EXPECT_EQ(saturating_count(9007199254740993.0), 9007199254740992u);
  EXPECT_EQ(saturating_u32(-3), 0u);
  EXPECT_EQ(saturating_u32(NAN), 0u);
  EXPECT_EQ(saturating_u32(1e20), 4294967295u);
  EXPECT_EQ(saturating_u32(2.9), 2u);
  EXPECT_EQ(to_f32(1e39), INFINITY);
  EXPECT_EQ(to_f32(-1e39), -INFINITY);
  // Slightly above the largest float but closer to it than to the next step, so it rounds to that
  // maximum and not to infinity.
  EXPECT_EQ(to_f32(3.4028235e38), 3.4028234663852886e38f);
  EXPECT_EQ(to_f32(0.1), 0.1f);
}

TEST(TextCases, UpperCasing) {
  EXPECT_EQ(ascii_uppercase_copy("straße_x"), "STRAßE_X");
  EXPECT_TRUE(equals_ignore_ascii_case("Public", "PUBLIC"));
  EXPECT_FALSE(equals_ignore_ascii_case("publi", "public"));
}

}  // namespace
}  // namespace quendal::sql
