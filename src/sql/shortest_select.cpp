// The shortest form and the several-source form; see match_select.h.
//
// One reader serves the shortest form and a shortest source: the two node
// patterns and the edge between them, -[p:TYPE*m..n]->, of which every
// part is read (the type and the maximum length are kept; a minimum above
// 1 is refused). The first `_key` = string condition of each endpoint
// gives its slug; every other condition on an endpoint is kept for the
// runner to test on that node.
#include "common/hash.h"
#include "query/plan/match_mentions.h"
#include "sql/literals.h"
#include "sql/match_clauses.h"
#include "sql/match_items.h"
#include "sql/match_pattern.h"
#include "sql/match_select.h"
#include "sql/select_item.h"

namespace quendal::sql {

using query::CmpOp;
using query::FromSource;
using query::JoinCondition;
using query::MatchValue;
using query::MatchWhere;
using query::MultiSourceQuery;
using query::ShortestPathQuery;

namespace {

struct Endpoint {
  std::string var;
  std::optional<std::string> label;
};

// ( var [: label] )
ParseResult<Endpoint> read_endpoint(Parser& p) {
  Endpoint e;
  QD_TRY(expect_lparen(p));
  QD_ASSIGN_OR_RETURN(e.var, parse_identifier(p));
  if (accept(p, TokenKind::Colon)) {
    QD_ASSIGN_OR_RETURN(e.label, parse_identifier(p));
  }
  QD_TRY(expect_rparen(p));
  return e;
}

// - [ [p] [:TYPE] [*range] ] ->
ParseStatus read_shortest_edge(Parser& p, ShortestPathQuery& q) {
  if (!accept(p, TokenKind::Dash)) return ExpectedError{"-", token_debug_text(peek_token(p))};
  QD_TRY(expect_lbracket(p));
  if (peek_token(p).is(TokenKind::Ident)) q.path_var = advance_token(p).text;
  if (accept(p, TokenKind::Colon)) {
    QD_ASSIGN_OR_RETURN(std::string type, parse_edge_type(p));
    q.type_hash = seahash(type);
  }
  if (accept(p, TokenKind::Star)) {
    const Token& t = peek_token(p);
    bool bounded = t.is(TokenKind::DotDot) || t.is(TokenKind::Num) || t.is(TokenKind::Param);
    QD_ASSIGN_OR_RETURN(auto range, parse_star_range(p));
    if (range.first > 1) {
      return InvalidValueError{"shortest path hop range must start at 0 or 1, got " + std::to_string(range.first)};
    }
    if (bounded) q.max_hops = range.second;
  }
  if (!accept(p, TokenKind::RBracket)) return ExpectedError{"]", token_debug_text(peek_token(p))};
  if (!accept(p, TokenKind::Arrow)) return ExpectedError{"->", token_debug_text(peek_token(p))};
  return {};
}

// From the word shortest to the end node.
ParseStatus read_shortest_pattern(Parser& p, ShortestPathQuery& q, Endpoint& start, Endpoint& end) {
  advance_token(p);  // shortest
  QD_ASSIGN_OR_RETURN(start, read_endpoint(p));
  QD_TRY(read_shortest_edge(p, q));
  QD_ASSIGN_OR_RETURN(end, read_endpoint(p));
  q.start_var = start.var;
  q.end_var = end.var;
  return {};
}

std::string slug_of(const Endpoint& e, const std::string& key) { return e.label ? *e.label + "/" + key : key; }

// Places var.field = value: the first string `_key` of each endpoint is
// its slug, any other condition on an endpoint is kept. False when the
// condition names neither endpoint.
bool place_endpoint_cond(ShortestPathQuery& q, const Endpoint& start, const Endpoint& end, bool& has_start,
                         bool& has_end, MatchWhere cond) {
  auto* lit = std::get_if<MatchValue::Lit>(&cond.value.kind);
  bool key = cond.field == "_key" && lit && lit->value.is_string();
  if (key && cond.var == start.var && !has_start) {
    q.start_slug = slug_of(start, lit->value.as_string());
    has_start = true;
    return true;
  }
  if (key && cond.var == end.var && !has_end) {
    q.end_slug = slug_of(end, lit->value.as_string());
    has_end = true;
    return true;
  }
  if (cond.var != start.var && cond.var != end.var) return false;
  q.endpoint_conds.push_back(std::move(cond));
  return true;
}

// name . field = value
ParseResult<MatchWhere> read_eq_cond(Parser& p) {
  MatchWhere cond;
  QD_ASSIGN_OR_RETURN(cond.var, parse_identifier(p));
  QD_TRY(expect_dot(p));
  QD_ASSIGN_OR_RETURN(cond.field, parse_identifier(p));
  if (!accept(p, TokenKind::Eq)) return ExpectedError{"=", token_debug_text(peek_token(p))};
  QD_ASSIGN_OR_RETURN(json::Value v, parse_literal_value(p));
  cond.value = MatchValue{MatchValue::Lit{std::move(v)}};
  return cond;
}

bool at_path_quantifier(const Parser& p) {
  const Token& t = peek_token(p);
  return t.is_keyword(Keyword::Any) || t.is_keyword(Keyword::All) || t.is_keyword(Keyword::None_) ||
         t.is_keyword(Keyword::Single);
}

query::PathQuantifier quantifier_of(Keyword k) {
  if (k == Keyword::All) return query::PathQuantifier::All;
  if (k == Keyword::None_) return query::PathQuantifier::None;
  if (k == Keyword::Single) return query::PathQuantifier::Single;
  return query::PathQuantifier::Any;
}

// Q(n IN nodes(p) WHERE n.field op value)
ParseResult<query::PathCond> read_path_cond(Parser& p) {
  query::PathCond c;
  c.quantifier = quantifier_of(advance_token(p).keyword);
  QD_TRY(expect_lparen(p));
  QD_ASSIGN_OR_RETURN(std::string var, parse_identifier(p));
  QD_TRY(expect_keyword(p, Keyword::In, "IN"));
  QD_ASSIGN_OR_RETURN(std::string fn, parse_identifier(p));
  if (ascii_uppercase_copy(fn) != "NODES") return ExpectedError{"nodes(path_var)", fn};
  QD_TRY(expect_lparen(p));
  QD_ASSIGN_OR_RETURN(c.path_var, parse_identifier(p));
  QD_TRY(expect_rparen(p));
  QD_TRY(expect_keyword(p, Keyword::Where, "WHERE"));
  QD_ASSIGN_OR_RETURN(std::string node_var, parse_identifier(p));
  QD_TRY(expect_dot(p));
  QD_ASSIGN_OR_RETURN(c.field, parse_identifier(p));
  QD_ASSIGN_OR_RETURN(c.op, parse_cmp_op(p));
  QD_ASSIGN_OR_RETURN(c.value, parse_literal_value(p));
  QD_TRY(expect_rparen(p));
  return c;
}

ParseStatus read_shortest_where(Parser& p, ShortestPathQuery& q, const Endpoint& start, const Endpoint& end) {
  QD_TRY(expect_keyword(p, Keyword::Where, "WHERE"));
  bool has_start = false, has_end = false;
  do {
    if (at_path_quantifier(p)) {
      QD_ASSIGN_OR_RETURN(query::PathCond c, read_path_cond(p));
      q.path_conds.push_back(std::move(c));
      continue;
    }
    QD_ASSIGN_OR_RETURN(MatchWhere cond, read_eq_cond(p));
    std::string name = cond.var;
    if (!place_endpoint_cond(q, start, end, has_start, has_end, std::move(cond))) {
      return InvalidValueError{"shortest-path WHERE can only name the start and end variables, not `" + name + "`"};
    }
  } while (accept_keyword(p, Keyword::And));
  if (!has_start) return UnexpectedEofError{"start node _key condition"};
  if (!has_end) return UnexpectedEofError{"end node _key condition"};
  return {};
}

ParseStatus read_shortest_order(Parser& p, ShortestPathQuery& q) {
  if (!accept_keyword(p, Keyword::Order)) return {};
  QD_TRY(expect_keyword(p, Keyword::By, "BY"));
  QD_ASSIGN_OR_RETURN(std::string key, parse_identifier(p));
  if (accept(p, TokenKind::Dot)) {
    QD_ASSIGN_OR_RETURN(std::string field, parse_identifier(p));
    key += "." + field;
  }
  bool ascending = true;
  if (accept_keyword(p, Keyword::Desc)) ascending = false;
  else accept_keyword(p, Keyword::Asc);
  q.order_by = std::pair{std::move(key), ascending};
  return {};
}

}  // namespace

ParseResult<ShortestPathQuery> parse_shortest_select(Parser& p) {
  ShortestPathQuery q;
  QD_TRY(expect_keyword(p, Keyword::Select, "SELECT"));
  QD_ASSIGN_OR_RETURN(q.items, parse_select_list(p));
  QD_TRY(expect_keyword(p, Keyword::From, "FROM"));
  QD_TRY(expect_keyword(p, Keyword::Match, "MATCH"));
  Endpoint start, end;
  QD_TRY(read_shortest_pattern(p, q, start, end));
  QD_TRY(read_shortest_where(p, q, start, end));
  QD_TRY(read_shortest_order(p, q));
  if (accept_keyword(p, Keyword::Limit)) {
    QD_ASSIGN_OR_RETURN(q.limit, parse_non_negative_integer(p));
  }
  if (q.path_var) {
    for (const query::MatchItem& item : q.items) {
      bool fn = std::holds_alternative<query::MatchExpr::PathFn>(item.expr.kind);
      if (!fn && query::item_mentions_var(item, *q.path_var)) return path_var_error(*q.path_var);
    }
  }
  QD_TRY(expect_end_of_query(p));
  return q;
}

namespace {

JoinCondition join_condition_of(MatchWhere cond) {
  auto& lit = std::get<MatchValue::Lit>(cond.value.kind);
  return JoinCondition{std::move(cond.var), std::move(cond.field), std::move(lit.value), cond.op};
}

// A pattern source: its maps stay its own predicates; the conditions of
// its WHERE (= only) go to the query, except the one that picks the start.
ParseResult<FromSource> read_pattern_source(Parser& p, MultiSourceQuery& out) {
  query::MatchQuery q;
  QD_ASSIGN_OR_RETURN(NodePattern first, parse_property_map(p));
  StartSelection start = start_of_node(first.variable, first.label);
  q.start_var = first.variable;
  append_map_predicates(q.where_preds, first.variable.value_or("__anon_start"), std::move(first.properties));
  extract_key_condition(q.where_preds, start);
  QD_ASSIGN_OR_RETURN(HopChain chain, parse_edge_pattern(p));
  q.hops = std::move(chain.hops);
  for (MatchWhere& w : chain.predicates) q.where_preds.push_back(std::move(w));
  if (accept_keyword(p, Keyword::Where)) {
    do {
      QD_ASSIGN_OR_RETURN(MatchWhere cond, read_eq_cond(p));
      if (!take_key_condition(start, cond)) out.conditions.push_back(join_condition_of(std::move(cond)));
    } while (accept_keyword(p, Keyword::And));
  }
  q.start_kind = start.kind;
  q.start_value = start.value;
  return FromSource{FromSource::Match{std::move(q)}};
}

// A shortest source; its WHERE ends before a path quantifier, and its
// conditions on other names go to the query.
ParseResult<FromSource> read_shortest_source(Parser& p, MultiSourceQuery& out) {
  ShortestPathQuery q;
  Endpoint start, end;
  QD_TRY(read_shortest_pattern(p, q, start, end));
  QD_TRY(expect_keyword(p, Keyword::Where, "WHERE"));
  bool has_start = false, has_end = false;
  for (;;) {
    QD_ASSIGN_OR_RETURN(MatchWhere cond, read_eq_cond(p));
    if (cond.var != start.var && cond.var != end.var) out.conditions.push_back(join_condition_of(std::move(cond)));
    else place_endpoint_cond(q, start, end, has_start, has_end, std::move(cond));
    if (!accept_keyword(p, Keyword::And) || at_path_quantifier(p)) break;
  }
  if (!has_start) return UnexpectedEofError{"start _key"};
  if (!has_end) return UnexpectedEofError{"end _key"};
  return FromSource{FromSource::Shortest{std::move(q)}};
}

ParseResult<FromSource> read_source(Parser& p, MultiSourceQuery& out) {
  const Token& t = peek_token(p);
  if (t.is(TokenKind::Ident)) {
    FromSource::Collection c;
    std::string name = advance_token(p).text;
    c.collection_hash = seahash(name);
    c.alias = std::move(name);
    if (accept_keyword(p, Keyword::As)) {
      QD_ASSIGN_OR_RETURN(c.alias, parse_identifier(p));
    }
    return FromSource{std::move(c)};
  }
  if (!t.is_keyword(Keyword::Match)) return ExpectedError{"MATCH or collection name", token_debug_text(t)};
  advance_token(p);
  const Token& word = peek_token(p);
  if (word.is(TokenKind::Ident) && equals_ignore_ascii_case(word.text, "shortest")) return read_shortest_source(p, out);
  return read_pattern_source(p, out);
}

ParseStatus read_query_where(Parser& p, MultiSourceQuery& q) {
  if (!accept_keyword(p, Keyword::Where)) return {};
  do {
    JoinCondition c;
    QD_ASSIGN_OR_RETURN(c.alias, parse_identifier(p));
    accept(p, TokenKind::Dot);
    QD_ASSIGN_OR_RETURN(c.field, parse_identifier(p));
    QD_ASSIGN_OR_RETURN(c.op, parse_cmp_op(p));
    QD_ASSIGN_OR_RETURN(c.value, parse_literal_value(p));
    q.conditions.push_back(std::move(c));
  } while (accept_keyword(p, Keyword::And));
  return {};
}

}  // namespace

ParseResult<MultiSourceQuery> parse_multi_source_select(Parser& p) {
  MultiSourceQuery q;
  QD_TRY(expect_keyword(p, Keyword::Select, "SELECT"));
  QD_ASSIGN_OR_RETURN(q.items, parse_select_list(p));
  QD_TRY(expect_keyword(p, Keyword::From, "FROM"));
  // A source's own WHERE (a pattern's, a shortest path's) ends before a
  // comma or a second WHERE: the list goes on after a comma, and a WHERE
  // after the last source that it did not read as its own is the query's.
  // A pattern takes the WHERE right after it, so the query's WHERE follows
  // a collection, a shortest path, or a pattern's own WHERE.
  do {
    QD_ASSIGN_OR_RETURN(FromSource source, read_source(p, q));
    q.sources.push_back(std::move(source));
  } while (accept(p, TokenKind::Comma));
  QD_TRY(read_query_where(p, q));
  if (accept_keyword(p, Keyword::Order)) {
    QD_TRY(expect_keyword(p, Keyword::By, "BY"));
    QD_ASSIGN_OR_RETURN(std::string key, parse_identifier(p));
    if (accept(p, TokenKind::Dot)) {
      QD_ASSIGN_OR_RETURN(std::string field, parse_identifier(p));
      key += "." + field;
    }
    q.order_key = std::move(key);
    if (accept_keyword(p, Keyword::Desc)) q.order_asc = false;
    else accept_keyword(p, Keyword::Asc);
  }
  if (accept_keyword(p, Keyword::Limit)) {
    QD_ASSIGN_OR_RETURN(q.limit, parse_non_negative_integer(p));
  }
  QD_TRY(expect_end_of_query(p));
  return q;
}

}  // namespace quendal::sql
