// Score expressions: arithmetic over numbers, payload fields and ranking
// functions (BM25, BM25_NORM, SEARCH_SCORE, the four vector similarities,
// ST_DISTANCE), read into a ScoreExpr tree for ORDER BY and for score
// items of the select list. Precedence from loosest: + and -, then * and /,
// then unary minus; the binary operators associate to the left.
//
// Every binary operator, unary minus and parenthesis takes one level of the
// parser's nesting budget until its expression is finished, so no tree
// read from text is deeper than 256 levels.
#pragma once

#include <string>

#include "query/plan/score_expr.h"
#include "sql/parser.h"

namespace quendal::sql {

// The + and - level: terms of `parse_score_expr` combined left to right.
ParseResult<query::ScoreExpr> parse_additive_expr(Parser& p);

// The * and / level.
ParseResult<query::ScoreExpr> parse_score_expr(Parser& p);

// The unary minus level.
ParseResult<query::ScoreExpr> parse_score_term(Parser& p);

// One operand: a number, $n, a parenthesised expression, a ranking
// function or a field with an optional JSON path.
ParseResult<query::ScoreExpr> parse_score_primary(Parser& p);

// The field argument of a ranking function: a name, or qualifier.name of
// which the qualifier is dropped.
ParseResult<std::string> parse_qualified_field(Parser& p);

// Whether an ASCII upper-case name is one of the eight ranking functions.
bool is_score_function_name(std::string_view upper);

// A deep copy of a whole tree.
query::ScoreExpr clone_score_expr(const query::ScoreExpr& expr);

}  // namespace quendal::sql
