// The score-expression parser; see score_parser.h.
#include "sql/score_parser.h"

#include "sql/literals.h"
#include "sql/spatial_parser.h"

namespace quendal::sql {

using query::Box;
using query::ScoreExpr;

namespace {

// Reads a score expression by recursive descent, one function per precedence level.
// parse_additive_expr and parse_score_expr both run read_chain, each with the next tighter level
// as its operand reader, down to parse_score_term and parse_score_primary; a parenthesis starts
// again at the additive level. The functions share the parser's cursor and its nesting count. An
// error returns at once without giving levels back, so after a failure the count no longer matches
// the open constructs.
const char kScoreOperand[] =
    "score expression (number, field, BM25, SEARCH_SCORE, VECTOR_COSINE, VECTOR_L2, "
    "VECTOR_DOT, VECTOR_L1, ST_DISTANCE, or parentheses)";

// Starts after the "(", which read_score_function has consumed, and reads the field, a comma, the
// vector and the ")" before the name decides the node type.
ParseResult<ScoreExpr> read_vector_score(Parser& p, const std::string& name) {
  QD_ASSIGN_OR_RETURN(std::string field, parse_qualified_field(p));
  QD_TRY(expect_comma(p));
  QD_ASSIGN_OR_RETURN(std::vector<float> query, parse_vector_literal(p));
  QD_TRY(expect_rparen(p));
  if (name == "VECTOR_COSINE") return ScoreExpr(ScoreExpr::VectorCosine{std::move(field), std::move(query)});
  if (name == "VECTOR_L2") return ScoreExpr(ScoreExpr::VectorL2{std::move(field), std::move(query)});
  if (name == "VECTOR_DOT") return ScoreExpr(ScoreExpr::VectorDot{std::move(field), std::move(query)});
  // The last name is not tested: whatever the earlier branches did not take becomes a VectorL1.
  return ScoreExpr(ScoreExpr::VectorL1{std::move(field), std::move(query)});
}

// The arguments of a ranking function, from its "(".
ParseResult<ScoreExpr> read_score_function(Parser& p, const std::string& name) {
  // A ranking name without "(" after it fails here and is not retried as a field.
  QD_TRY(expect_lparen(p));
  if (name == "SEARCH_SCORE") {
    QD_ASSIGN_OR_RETURN(std::string query, parse_string_literal(p));
    QD_TRY(expect_rparen(p));
    return ScoreExpr(ScoreExpr::SearchScore{std::move(query)});
  }
  if (name == "ST_DISTANCE") {
    QD_ASSIGN_OR_RETURN(std::string field, parse_qualified_field(p));
    QD_TRY(expect_comma(p));
    QD_ASSIGN_OR_RETURN(auto point, parse_point_literal(p));
    QD_TRY(expect_rparen(p));
    // The two halves of the pair are swapped: a point (1, 2) fills the node with 2, then 1. A
    // change of order in either type must be matched here.
    return ScoreExpr(ScoreExpr::StDistance{std::move(field), point.second, point.first});
  }
  if (name != "BM25" && name != "BM25_NORM") return read_vector_score(p, name);
  QD_ASSIGN_OR_RETURN(std::string field, parse_qualified_field(p));
  QD_TRY(expect_comma(p));
  QD_ASSIGN_OR_RETURN(std::string query, parse_string_literal(p));
  if (name == "BM25") {
    QD_TRY(expect_rparen(p));
    return ScoreExpr(ScoreExpr::Bm25{std::move(field), std::move(query)});
  }
  // Without a third argument k is 1.0. Plain BM25 takes none, so a second comma there fails at its
  // ")" check.
  double k = 1.0;
  if (accept(p, TokenKind::Comma)) {
    QD_ASSIGN_OR_RETURN(k, parse_number(p));
  }
  QD_TRY(expect_rparen(p));
  return ScoreExpr(ScoreExpr::Bm25Norm{std::move(field), std::move(query), k});
}

}  // namespace

// The comparison is exact, so callers must upper-case first. A name added here also needs a branch
// in read_score_function, or it falls through to the vector forms.
bool is_score_function_name(std::string_view upper) {
  return upper == "BM25" || upper == "BM25_NORM" || upper == "SEARCH_SCORE" ||
         upper == "VECTOR_COSINE" || upper == "VECTOR_L2" || upper == "VECTOR_DOT" ||
         upper == "VECTOR_L1" || upper == "ST_DISTANCE";
}

namespace {

// A left-associative chain of operands joined by two operators: `first`
// makes an A node, `second` a B node. A chain of k operators is a tree k
// levels deep, so each operator takes a level until the chain is read.
template <typename A, typename B>
ParseResult<ScoreExpr> read_chain(Parser& p, ParseResult<ScoreExpr> (*operand)(Parser&),
                                  TokenKind first, TokenKind second) {
  QD_ASSIGN_OR_RETURN(ScoreExpr left, operand(p));
  int levels = 0;
  for (;;) {
    const Token& t = peek_token(p);
    if (!t.is(first) && !t.is(second)) break;
    bool is_first = t.is(first);
    advance_token(p);
    // The level is taken before the right operand is read, so nesting inside that operand counts
    // on top of the chain so far.
    QD_TRY(enter_nesting(p));
    ++levels;
    QD_ASSIGN_OR_RETURN(ScoreExpr right, operand(p));
    // The old tree moves into its box before `left` is assigned again, and so becomes the left
    // child: "8 - 3 - 2" builds Sub(Sub(8, 3), 2), which is 3, not 7.
    Box<ScoreExpr> l(std::move(left)), r(std::move(right));
    if (is_first) left = ScoreExpr(A{std::move(l), std::move(r)});
    else left = ScoreExpr(B{std::move(l), std::move(r)});
  }
  // All levels go back together, because the finished chain is as deep as its operator count: "a +
  // b + c" held 2.
  leave_nesting(p, levels);
  return left;
}

}  // namespace

ParseResult<ScoreExpr> parse_additive_expr(Parser& p) {
  return read_chain<ScoreExpr::Add, ScoreExpr::Sub>(p, parse_score_expr, TokenKind::Plus,
                                                    TokenKind::Dash);
}

ParseResult<ScoreExpr> parse_score_expr(Parser& p) {
  return read_chain<ScoreExpr::Mul, ScoreExpr::Div>(p, parse_score_term, TokenKind::Star,
                                                    TokenKind::Slash);
}

ParseResult<ScoreExpr> parse_score_term(Parser& p) {
  if (!accept(p, TokenKind::Dash)) return parse_score_primary(p);
  // Taking the level before the recursion makes a long run of minus signs end in an error at the
  // limit instead of using up the call stack.
  QD_TRY(enter_nesting(p));
  QD_ASSIGN_OR_RETURN(ScoreExpr operand, parse_score_term(p));
  leave_nesting(p);
  return ScoreExpr(ScoreExpr::Neg{Box<ScoreExpr>(std::move(operand))});
}

ParseResult<ScoreExpr> parse_score_primary(Parser& p) {
  // At the end of the input the cursor stays put and `t` is the Eof token, which the default case
  // reports.
  const Token& t = advance_token(p);
  switch (t.kind) {
    case TokenKind::Num:
      return ScoreExpr(ScoreExpr::Lit{t.number});
    case TokenKind::Param: {
      QD_ASSIGN_OR_RETURN(const json::Value* v, bound_param(p, t.param));
      std::optional<double> d = v->as_f64();
      if (!d) return ParamTypeError{t.param, "number"};
      // The bound number itself goes into the tree, so the result no longer depends on the
      // parameter list.
      return ScoreExpr(ScoreExpr::Lit{*d});
    }
    case TokenKind::LParen: {
      QD_TRY(enter_nesting(p));
      QD_ASSIGN_OR_RETURN(ScoreExpr inner, parse_additive_expr(p));
      QD_TRY(expect_rparen(p));
      leave_nesting(p);
      // Parentheses leave no node of their own; they only shape the tree, as in "(a + b) * c",
      // which becomes Mul(Add(a, b), c).
      return inner;
    }
    case TokenKind::Ident: {
      // A ranking-function name always starts the function form.
      std::string upper = ascii_uppercase_copy(t.text);
      if (is_score_function_name(upper)) return read_score_function(p, upper);
      // The upper-cased copy serves only the name test; the path starts from the text as written.
      return ScoreExpr(ScoreExpr::Field{parse_json_path(p, t.text)});
    }
    default:
      // Also at the end of the input: a missing operand is this error.
      return ExpectedError{kScoreOperand, token_debug_text(t)};
  }
}

ParseResult<std::string> parse_qualified_field(Parser& p) {
  QD_ASSIGN_OR_RETURN(std::string name, parse_identifier(p));
  // "d.title" gives "title". In "a.b.c" the second dot stays unread, so the comma check of the
  // calling function fails on it.
  if (!accept(p, TokenKind::Dot)) return name;
  return parse_identifier(p);
}

ScoreExpr clone_score_expr(const ScoreExpr& expr) { return expr; }

}  // namespace quendal::sql
