// The clauses of a MATCH query around its pattern: the start selection and
// its `_key` rule, the WHERE predicates and filter calls, ORDER BY, and the
// WITH stages (their items, their start pattern and their WHERE).
//
// The `_key` rule: only the first equality of the start variable's `_key`
// with a JSON string picks the start node (label + "/" + key when the
// start has a label); it is then no predicate. Every other `_key` test
// (a later string, a non-string value, another operator, a row reference)
// stays an ordinary predicate, so a query never answers for a key other
// than the one it names.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "query/plan/match_query.h"
#include "query/plan/score_expr.h"
#include "sql/parser.h"

namespace quendal::sql {

// The start of a pattern or stage while it is parsed.
struct StartSelection {
  query::StartKind kind = query::StartKind::StartAll;
  uint64_t value = 0;
  std::optional<std::string> var;    // the `_key` rule needs one
  std::optional<std::string> label;
  std::optional<query::MatchWhere> picked;  // the condition that chose the start
};

// The start a first node pattern gives: a label the collection, else a
// variable (or quoted slug) that node, else every node.
StartSelection start_of_node(const std::optional<std::string>& var, const std::optional<std::string>& label);

// The SeaHash of the slug a `_key` equality on a labelled start picks:
// label + "/" + key.
uint64_t labelled_key_hash(const std::string& label, const std::string& key);

// Applies the `_key` rule to `pred`: true when it picked the start (the
// predicate then moves into `start.picked`).
bool take_key_condition(StartSelection& start, query::MatchWhere& pred);

// The rule over a list, in order; predicates that do not pick stay.
void extract_key_condition(std::vector<query::MatchWhere>& preds, StartSelection& start);

// BM25(...) op number or ST_DWITHIN(...) at the current token.
bool peek_is_match_filter_fn(const Parser& p);
ParseResult<query::MatchFilterFn> parse_match_filter_fn(Parser& p);

// The main WHERE, at WHERE (nothing when absent): filter calls and
// predicates joined by AND, the `_key` rule applied to the predicates.
ParseStatus parse_main_where(Parser& p, StartSelection& start, std::vector<query::MatchWhere>& preds,
                             std::vector<query::MatchFilterFn>& filters);

// A stage's WHERE, at WHERE (nothing when absent): predicates whose right
// side may name a value of the previous stage's row.
ParseResult<std::vector<query::MatchWhere>> parse_match_where(Parser& p, StartSelection& start);

struct MatchOrder {
  std::optional<std::string> key;  // "var.field" or one name
  std::optional<query::ScoreExpr> score;
  bool ascending = true;
};

// ORDER BY one key or one score expression (nothing when absent).
ParseResult<MatchOrder> parse_match_order_by(Parser& p);

// The items after WITH, each with its required or derived alias.
ParseResult<std::vector<query::WithItem>> parse_with_clause(Parser& p);

// The start pattern of a stage's MATCH and the conditions inside it.
struct StageStart {
  StartSelection start;
  std::vector<query::MatchWhere> conds;
};
ParseResult<StageStart> parse_stage_start(Parser& p);

}  // namespace quendal::sql
