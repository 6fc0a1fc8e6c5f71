// SELECT ... FROM MATCH; see match_select.h. The clauses come in a fixed
// order: SELECT [DISTINCT] items | graph, FROM MATCH [p =] pattern
// [WHERE], {WITH items MATCH pattern [WHERE]}, [GROUP BY], [ORDER BY],
// [LIMIT]. The predicates of the first node's map come first, then those
// of the hop maps, then WHERE.
#include "sql/match_select.h"

#include "query/plan/match_mentions.h"
#include "sql/literals.h"
#include "sql/match_clauses.h"
#include "sql/match_items.h"
#include "sql/match_pattern.h"

namespace quendal::sql {

using query::MatchItem;
using query::MatchQuery;
using query::MatchWhere;
using query::WithStage;

// Turns the tokens of a SELECT ... FROM MATCH text into one MatchQuery, moving a single Parser
// cursor forward from clause to clause. The first failure returns at once through QD_TRY or
// QD_ASSIGN_OR_RETURN, so no half-filled record gets out. The first node's map and the main WHERE
// work on one shared StartSelection, which is copied into the record after both are read. The path
// variable is checked last, when the items, predicates and group keys it could be misused in are
// all known.
ParseError path_var_error(const std::string& var) {
  return InvalidValueError{"path variable '" + var + "' is read only via length(" + var + ") / nodes(" + var +
                           ") / relationships(" + var + "), not dotted field access"};
}

ParseStatus expect_end_of_query(const Parser& p) {
  const Token& t = peek_token(p);
  if (t.is(TokenKind::Eof)) return {};
  return ExpectedError{"end of query", token_debug_text(t)};
}

namespace {

// Two tokens decide, so `graph` stays usable as a name: SELECT graph FROM asks for graph output,
// while SELECT graph.name FROM goes to the item list.
bool at_graph_word(const Parser& p) {
  const Token& t = peek_token(p);
  return t.is(TokenKind::Ident) && equals_ignore_ascii_case(t.text, "graph") &&
         peek_token_at(p, 1).is_keyword(Keyword::From);
}

// The first node pattern and its hop chain; the first node's map filters
// the start (on "__anon_start" when the node names no variable) through
// the `_key` rule.
ParseStatus read_pattern(Parser& p, MatchQuery& q, StartSelection& start) {
  QD_ASSIGN_OR_RETURN(NodePattern first, parse_property_map(p));
  // The variable is passed without a move because it is read twice more below.
  start = start_of_node(first.variable, first.label);
  q.start_var = first.variable;
  std::vector<MatchWhere> map_preds;
  append_map_predicates(map_preds, first.variable.value_or("__anon_start"), std::move(first.properties));
  // Runs before the hop predicates join the list, so a `_key` in a hop target's map is not seen
  // here and cannot pick the start.
  extract_key_condition(map_preds, start);
  QD_ASSIGN_OR_RETURN(HopChain chain, parse_edge_pattern(p));
  q.hops = std::move(chain.hops);
  q.where_preds = std::move(map_preds);
  for (MatchWhere& w : chain.predicates) q.where_preds.push_back(std::move(w));
  return {};
}

// Reads one stage after the caller has consumed WITH. A MATCH must follow the items, so a query
// cannot end on a WITH.
ParseResult<WithStage> read_stage(Parser& p) {
  WithStage stage;
  QD_ASSIGN_OR_RETURN(stage.items, parse_with_clause(p));
  QD_TRY(expect_keyword(p, Keyword::Match, "MATCH"));
  QD_ASSIGN_OR_RETURN(StageStart start, parse_stage_start(p));
  QD_ASSIGN_OR_RETURN(HopChain chain, parse_edge_pattern(p));
  // The WHERE parser is handed the start first; the start's fields are moved out only after this
  // call. Its predicates lead the list, before those of the start's map and the hops, unlike the
  // main pattern, where the maps come first.
  QD_ASSIGN_OR_RETURN(stage.where_preds, parse_match_where(p, start.start));
  for (MatchWhere& w : start.conds) stage.where_preds.push_back(std::move(w));
  for (MatchWhere& w : chain.predicates) stage.where_preds.push_back(std::move(w));
  stage.hops = std::move(chain.hops);
  stage.start_kind = start.start.kind;
  stage.start_value = start.start.value;
  stage.start_var = std::move(start.start.var);
  stage.start_label = std::move(start.start.label);
  // A stage keeps the picked condition as a whole predicate, where the main query stores a label
  // and key string in start_key.
  if (start.start.picked) stage.start_key_conds.push_back(std::move(*start.start.picked));
  return stage;
}

// GROUP is already consumed. At least one key is needed and each is var.field, so GROUP BY a fails
// at the missing dot.
ParseStatus read_group_by(Parser& p, MatchQuery& q) {
  QD_TRY(expect_keyword(p, Keyword::By, "BY"));
  auto& keys = q.group_by.emplace();
  do {
    QD_ASSIGN_OR_RETURN(std::string var, parse_identifier(p));
    QD_TRY(expect_dot(p));
    QD_ASSIGN_OR_RETURN(std::string field, parse_identifier(p));
    keys.emplace_back(std::move(var), std::move(field));
  } while (accept(p, TokenKind::Comma));
  for (const MatchItem& item : q.items) {
    auto* f = std::get_if<query::MatchExpr::VarField>(&item.expr.kind);
    // Only plain var.field items must be grouped; other expressions and a `*` field pass. With
    // GROUP BY a.city, the item a.name fails and the error names the column a.name.
    if (!f || f->field == "*") continue;
    bool grouped = false;
    for (const auto& key : keys) grouped = grouped || (key.first == f->var && key.second == f->field);
    if (!grouped) return GroupByColumnError{f->var + "." + f->field};
  }
  return {};
}

// A path variable is read only through length(), nodes() and
// relationships().
ParseStatus check_path_var(const MatchQuery& q) {
  // Requires path_var to be set; the caller tests it first.
  const std::string& p = *q.path_var;
  for (const MatchItem& item : q.items) {
    // A path function item is the permitted use, so it is passed over before the mention test.
    bool fn = std::holds_alternative<query::MatchExpr::PathFn>(item.expr.kind);
    if (!fn && query::item_mentions_var(item, p)) return path_var_error(p);
  }
  for (const MatchWhere& w : q.where_preds)
    if (w.var == p) return path_var_error(p);
  if (q.group_by) {
    for (const auto& key : *q.group_by)
      if (key.first == p) return path_var_error(p);
  }
  return {};
}

}  // namespace

ParseResult<MatchQuery> parse_match_select(Parser& p) {
  MatchQuery q;
  QD_TRY(expect_keyword(p, Keyword::Select, "SELECT"));
  q.distinct = accept_keyword(p, Keyword::Distinct);
  if (at_graph_word(p)) {
    advance_token(p);
    q.graph_output = true;
  } else {
    QD_ASSIGN_OR_RETURN(q.items, parse_select_list(p));
  }
  QD_TRY(expect_keyword(p, Keyword::From, "FROM"));
  QD_TRY(expect_keyword(p, Keyword::Match, "MATCH"));
  // Needs both tokens: in MATCH p = (a) the name is followed by =, while a pattern without a path
  // variable leaves the cursor where it is.
  if (peek_token(p).is(TokenKind::Ident) && peek_token_at(p, 1).is(TokenKind::Eq)) {
    q.path_var = advance_token(p).text;
    advance_token(p);
  }
  StartSelection start;
  QD_TRY(read_pattern(p, q, start));
  QD_TRY(parse_main_where(p, start, q.where_preds, q.filter_fns));
  q.start_kind = start.kind;
  q.start_value = start.value;
  // start_key needs both a label and a picked condition. std::get throws on any other alternative,
  // so the picked value has to be a literal.
  if (start.picked && start.label) {
    const auto& key = std::get<query::MatchValue::Lit>(start.picked->value.kind).value.as_string();
    q.start_key = MatchQuery::KeyStart{*start.label, key};
  }
  while (accept_keyword(p, Keyword::With)) {
    QD_ASSIGN_OR_RETURN(WithStage stage, read_stage(p));
    // Made only when a WITH is met: MatchTemplate::make refuses a query as soon as this optional
    // is set, even if the list were empty.
    if (!q.with_stages) q.with_stages.emplace();
    q.with_stages->push_back(std::move(stage));
  }
  if (accept_keyword(p, Keyword::Group)) QD_TRY(read_group_by(p, q));
  QD_ASSIGN_OR_RETURN(MatchOrder order, parse_match_order_by(p));
  q.order_key = std::move(order.key);
  q.order_score = std::move(order.score);
  q.order_asc = order.ascending;
  if (accept_keyword(p, Keyword::Limit)) {
    QD_ASSIGN_OR_RETURN(q.limit, parse_non_negative_integer(p));
  }
  // Has to wait until here because the select items are parsed before the path variable's name is
  // known.
  if (q.path_var) QD_TRY(check_path_var(q));
  return q;
}

}  // namespace quendal::sql
