// The SQL lexer: token lists for the tricky spots of the grammar (dashes,
// arrows, points, quotes, comments), keyword recognition, the debug texts
// that parse errors show, and the lexer's own error messages.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "sql/lexer.h"
#include "sql/parse_error.h"
#include "sql/token.h"

namespace quendal::sql {
namespace {

// The debug texts of the tokens of `text`, joined by spaces, or the error
// message.
std::string lex(std::string_view text) {
  // The text is lexed as a whole before anything is rendered, so a bad character near the end
  // yields just the error and no partial list.
  auto tokens = tokenize(text);
  if (!tokens.ok()) return "error: " + parse_error_text(tokens.error());
  std::string out;
  // The closing Eof token is part of the list, so an empty text gives `Eof`, not an empty string.
  for (const Token& t : *tokens) {
    if (!out.empty()) out += ' ';
    out += token_debug_text(t);
  }
  return out;
}

// Used by two suites: `tokens` is the expected token list in the first and the expected error
// message, without its prefix, in the second.
struct LexCase {
  std::string text;
  std::string tokens;
};

class TokenListTest : public testing::TestWithParam<LexCase> {};

TEST_P(TokenListTest, Tokenizes) { EXPECT_EQ(lex(GetParam().text), GetParam().tokens); }

INSTANTIATE_TEST_SUITE_P(
    Lexer, TokenListTest,
    testing::Values(
        // Nothing but whitespace, separators and comments.
        LexCase{"", "Eof"}, LexCase{" \t\r\n\f;; -- c\n /* x", "Eof"}, LexCase{"--", "Eof"},
        LexCase{"/*/ x", "Eof"}, LexCase{"/**/ x", "Ident(\"x\") Eof"},
        LexCase{"a -- c\nb", "Ident(\"a\") Ident(\"b\") Eof"},
        // Keywords in any case; identifiers keep theirs.
        LexCase{"select SeLeCt SELECT", "Kw(Select) Kw(Select) Kw(Select) Eof"},
        LexCase{"vector_near none ilike", "Kw(VectorNear) Kw(None_) Kw(ILike) Eof"},
        LexCase{"Users SELECTS VECTORNEAR none_ _",
                "Ident(\"Users\") Ident(\"SELECTS\") Ident(\"VECTORNEAR\") Ident(\"none_\") "
                "Ident(\"_\") Eof"},
        LexCase{"users/u1 a / b", "Ident(\"users/u1\") Ident(\"a\") Slash Ident(\"b\") Eof"},
        LexCase{"naïve x١ Straße", "Ident(\"naïve\") Ident(\"x١\") Ident(\"Straße\") Eof"},
        // Dashes: negative numbers, comments and arrows.
        LexCase{"a-1", "Ident(\"a\") Num(-1.0) Eof"},
        LexCase{"a - 1", "Ident(\"a\") Dash Num(1.0) Eof"},
        LexCase{"3-2", "Num(3.0) Num(-2.0) Eof"}, LexCase{"-x", "Dash Ident(\"x\") Eof"},
        LexCase{"(a)--(b)", "LParen Ident(\"a\") RParen Eof"},
        LexCase{"(a)-->(b)",
                "LParen Ident(\"a\") RParen Dash Arrow LParen Ident(\"b\") RParen Eof"},
        LexCase{"<--", "BackArrow Dash Eof"}, LexCase{"<-", "BackArrow Eof"},
        LexCase{"x->>'k' x->'k'",
                "Ident(\"x\") LongArrow Str(\"k\") Ident(\"x\") Arrow Str(\"k\") Eof"},
        // Operators.
        LexCase{"<> != <=> <= <-> <#> <+> < > >=",
                "Neq Neq VecCosineOp Lte VecL2Op VecDotOp VecL1Op Lt Gt Gte Eof"},
        LexCase{"<", "Lt Eof"}, LexCase{"<+", "Lt Plus Eof"},
        LexCase{"===>", "Eq Eq Eq Gt Eof"},
        LexCase{"{}:[]*,+||@>",
                "LBrace RBrace Colon LBracket RBracket Star Comma Plus Concat ArrayContains Eof"},
        // Points and numbers.
        LexCase{"1...5", "Num(1.0) DotDot Dot Num(5.0) Eof"},
        LexCase{"1..5", "Num(1.0) DotDot Num(5.0) Eof"}, LexCase{".5", "Dot Num(5.0) Eof"},
        LexCase{"1.", "Num(1.0) Eof"}, LexCase{"1e5", "Num(1.0) Ident(\"e5\") Eof"},
        LexCase{"007.50", "Num(7.5) Eof"},
        LexCase{std::string(400, '9'), "Num(inf) Eof"},
        LexCase{"-" + std::string(400, '9'), "Num(-inf) Eof"},
        LexCase{"0." + std::string(400, '0') + "1", "Num(0.0) Eof"},
        LexCase{"-0." + std::string(400, '0') + "1", "Num(-0.0) Eof"},
        // Strings: no escapes, either quote, unterminated to the end.
        LexCase{"'it''s'", "Str(\"it\") Str(\"s\") Eof"}, LexCase{"'abc", "Str(\"abc\") Eof"},
        LexCase{"'", "Str(\"\") Eof"}, LexCase{"\"a'b\"", "Str(\"a'b\") Eof"},
        LexCase{"'a\\b'", "Str(\"a\\\\b\") Eof"},
        LexCase{"'SELECT -- x'", "Str(\"SELECT -- x\") Eof"},
        // Parameters.
        LexCase{"$1 $007 $18446744073709551615",
                "Param(1) Param(7) Param(18446744073709551615) Eof"}));

// The debug form of texts: escapes for quotes, backslashes, controls,
// combining marks and invisible characters; everything else as it is.
TEST(TextDebugForm, EscapesWhatCannotBeSeen) {
  // The second text is given an explicit length of 5 because it contains a NUL, at which a plain C
  // string would end. The single quote after it stays as it is, since the debug form is enclosed
  // in double quotes. A byte that is not valid UTF-8 is shown as the replacement character.
  struct Case {
    std::string text;
    std::string debug;
  } cases[] = {
      {"a\"b\nc", "\"a\\\"b\\nc\""},
      {std::string("\t\r\\\0'", 5), "\"\\t\\r\\\\\\0'\""},
      {"\x07\x1b\x7f", "\"\\u{7}\\u{1b}\\u{7f}\""},
      {"e\xCC\x81", "\"e\\u{301}\""},             // combining acute accent
      {"\xC2\xA0 \xE2\x80\x8B", "\"\\u{a0} \\u{200b}\""},  // no-break space, zero-width space
      {"\xE2\x80\xA8\xC2\x85", "\"\\u{2028}\\u{85}\""},    // line separator, C1 control
      {"\xEE\x80\x80", "\"\\u{e000}\""},                 // private use
      {"\xCD\xB8", "\"\\u{378}\""},                     // unassigned
      {"é€😀", "\"é€😀\""},
      {"\xFF", "\"\\u{fffd}\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text_debug_form(c.text), c.debug) << c.text;
}

TEST(DoubleDebugForm, ShortestDigitsPositionalOrExponent) {
  // Positional digits are used from 0.0001 up to just below 1e16, and an exponent outside that
  // range: 0.00012 stays positional while 2.5e-5 does not, and 9999999999999998.0 is followed by
  // 1e16. Whole numbers in the positional range get `.0`. Zero is positional as well and keeps its
  // sign.
  struct Case {
    double value;
    const char* debug;
  } cases[] = {
      {5, "5.0"},          {-0.0, "-0.0"},          {0.0, "0.0"},
      {0.0001, "0.0001"},  {0.00012, "0.00012"},    {2.5e-5, "2.5e-5"},
      {1e-7, "1e-7"},      {1e16, "1e16"},          {1.5e16, "1.5e16"},
      {9999999999999998.0, "9999999999999998.0"},   {-2.5, "-2.5"},
      {0.1, "0.1"},        {1234.5, "1234.5"},      {100, "100.0"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {INFINITY, "inf"},   {-INFINITY, "-inf"},     {-1e300, "-1e300"},
      {5e-324, "5e-324"},
  };
  // Comparing texts tells -0.0 from 0.0, which compare equal as doubles. The expected text labels
  // a failure.
  for (const auto& c : cases) EXPECT_EQ(double_debug_form(c.value), c.debug) << c.debug;
}

// Unlike the debug form, whole numbers get no `.0` here, so -1 is `-1`, and very large or small
// values are written out in full: 1e20 takes 21 digits and -1e-5 becomes `-0.00001`.
TEST(DoublePlainForm, NeverUsesAnExponent) {
  EXPECT_EQ(double_plain_form(-1), "-1");
  EXPECT_EQ(double_plain_form(-2.5), "-2.5");
  EXPECT_EQ(double_plain_form(1e20), "100000000000000000000");
  EXPECT_EQ(double_plain_form(-1e-5), "-0.00001");
  EXPECT_EQ(double_plain_form(NAN), "NaN");
  EXPECT_EQ(double_plain_form(INFINITY), "inf");
  EXPECT_EQ(double_plain_form(-INFINITY), "-inf");
}

// Every keyword is found from its lower-case text and shows its debug name.
TEST(Keywords, EveryKeywordRoundTrips) {
  // Casting the index covers the whole enumeration provided that its values run from 0 without
  // gaps up to the count. A keyword inserted in the middle is then checked with no change here.
  for (int i = 0; i < kKeywordCount; ++i) {
    Keyword k = static_cast<Keyword>(i);
    auto tokens = tokenize(keyword_text(k));
    // Fatal, because the next line reads the first token of the result.
    ASSERT_TRUE(tokens.ok()) << keyword_text(k);
    ASSERT_EQ((*tokens)[0], Token::kw(k)) << keyword_text(k);
    std::string upper = keyword_text(k);
    // The cast to unsigned char is needed because `toupper` is undefined for negative values other
    // than EOF, which a plain char may hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The SQL word must be the upper-case form of the lexed text, with underscores unchanged:
    // `vector_near` gives `VECTOR_NEAR`.
    EXPECT_EQ(upper, keyword_sql_word(k));
  }
  // Spot checks against fixed spellings, since the loop compares the tables just with each other.
  // These compare characters, not pointers.
  EXPECT_STREQ(keyword_debug_name(Keyword::Compact), "Compact");
  EXPECT_STREQ(keyword_debug_name(Keyword::From), "From");
  EXPECT_STREQ(keyword_sql_word(Keyword::VectorNear), "VECTOR_NEAR");
  EXPECT_STREQ(keyword_text(Keyword::None_), "none");
}

// A separate class, so that the error table is not also run through the token-list test.
class LexerErrorTest : public testing::TestWithParam<LexCase> {};

TEST_P(LexerErrorTest, FailsWithItsMessage) {
  EXPECT_EQ(lex(GetParam().text), "error: " + GetParam().tokens);
}

// The message quotes the character found where another was needed, or `end` when the text is over.
// Parameter indexes are judged by value: $00 is refused like $0, and 18446744073709551616, one
// above the largest 64-bit value, is an invalid number. A number is read with its sign and all its
// points before it is judged, hence `-1.2.3` in the message. A vertical tab and a no-break space
// do not count as whitespace. Malformed UTF-8 is refused even inside strings and comments, and is
// shown as the replacement character.
INSTANTIATE_TEST_SUITE_P(
    Lexer, LexerErrorTest,
    testing::Values(
        LexCase{"a!x", "expected =, got `x`"}, LexCase{"a!", "expected =, got `end`"},
        LexCase{"!é", "expected =, got `é`"},
        LexCase{"a | b", "expected valid SQL token, got `|`"},
        LexCase{"a |", "expected valid SQL token, got `|`"},
        LexCase{"@", "expected > after @, got `end`"},
        LexCase{"@x", "expected > after @, got `x`"},
        LexCase{"$x", "expected parameter index after $, got `$`"},
        LexCase{"$", "expected parameter index after $, got `$`"},
        LexCase{"$0", "invalid value: parameter index starts at $1, not $0"},
        LexCase{"$00", "invalid value: parameter index starts at $1, not $0"},
        LexCase{"$18446744073709551616", "invalid number: `18446744073709551616`"},
        LexCase{"x -1.2.3", "invalid number: `-1.2.3`"},
        LexCase{"1.2.3", "invalid number: `1.2.3`"},
        LexCase{"a\vb", "expected valid SQL token, got `\v`"},
        LexCase{"a\xC2\xA0" "b", "expected valid SQL token, got `\xC2\xA0`"},
        LexCase{"#", "expected valid SQL token, got `#`"},
        LexCase{"a % b", "expected valid SQL token, got `%`"},
        LexCase{"&", "expected valid SQL token, got `&`"},
        LexCase{"?", "expected valid SQL token, got `?`"},
        LexCase{"\\", "expected valid SQL token, got `\\`"},
        LexCase{"^", "expected valid SQL token, got `^`"},
        LexCase{"`", "expected valid SQL token, got ```"},
        LexCase{"~", "expected valid SQL token, got `~`"},
        LexCase{"€", "expected valid SQL token, got `€`"},
        LexCase{std::string("a\0b", 3), "expected valid SQL token, got `" + std::string(1, '\0') + "`"},
        // Malformed UTF-8, wherever it stands, is an invalid token.
        LexCase{"\xFF", "expected valid SQL token, got `\xEF\xBF\xBD`"},
        LexCase{"ab\xC3", "expected valid SQL token, got `\xEF\xBF\xBD`"},
        LexCase{"'\xE2\x82'", "expected valid SQL token, got `\xEF\xBF\xBD`"},
        LexCase{"-- \xED\xA0\x80", "expected valid SQL token, got `\xEF\xBF\xBD`"},
        LexCase{"/* \xC0\xAF */", "expected valid SQL token, got `\xEF\xBF\xBD`"}));

// Errors are built directly, so the wording is tested without finding a query that causes each
// one. Quoted texts are inserted unescaped, as the backtick and line break in the second case
// show. A transaction error gets a prefix, while a refusal is passed on word for word. The index
// errors use the same three names twice, once in the sentence and once in the REINDEX hint, so
// their order in the initializer matters: index kind, table, column.
TEST(ParseErrorText, RendersEveryVariant) {
  struct Case {
    ParseError error;
    const char* text;
  } cases[] = {
      {ExpectedError{"=", "end"}, "expected =, got `end`"},
      {ExpectedError{"FROM", "a`b\nc"}, "expected FROM, got `a`b\nc`"},
      {UnexpectedEofError{"SELECT"}, "unexpected end of input, expected SELECT"},
      {InvalidNumberError{"1.2.3"}, "invalid number: `1.2.3`"},
      {MissingInsertFieldError{"_key"}, "INSERT requires a `_key` field"},
      {FieldCountMismatchError{3, 2}, "field count (3) does not match value count (2)"},
      {InvalidValueError{"parameter index starts at $1, not $0"},
       "invalid value: parameter index starts at $1, not $0"},
      {IndexNotBuiltError{"bm25", "docs", "body"},
       "bm25 index on docs.body is declared but not built.\n"
       "  Hint: REINDEX ON docs USING bm25 (body)"},
      {IndexBuildFailedError{"hnsw", "docs", "emb", "no vectors"},
       "cannot build hnsw index on docs.emb: no vectors.\n"
       "  Hint: once data is ready, run: REINDEX ON docs USING hnsw (emb)"},
      {GroupByColumnError{"b"},
       "column \"b\" must appear in the GROUP BY clause or be used in an aggregate function"},
      {ParamOutOfRangeError{3, 2}, "parameter $3 out of range (only 2 parameter(s) provided)"},
      {ParamTypeError{2, "string"}, "parameter $2: expected string"},
      {TransactionError{"no transaction in progress"},
       "transaction error: no transaction in progress"},
      {SchemaNotFoundError{"other"}, "schema \"other\" does not exist"},
      {RefusedError{"quendal: cannot write to remote payload store (read-only)"},
       "quendal: cannot write to remote payload store (read-only)"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error_text(c.error), c.text);
}

}  // namespace
}  // namespace quendal::sql
