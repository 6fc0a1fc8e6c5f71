// MATCH clauses; see match_clauses.h.
#include "sql/match_clauses.h"

#include <cmath>

#include "common/hash.h"
#include "sql/arith_chain.h"
#include "sql/literals.h"
#include "sql/score_parser.h"
#include "sql/select_item.h"
#include "sql/spatial_parser.h"

namespace quendal::sql {

using query::CmpOp;
using query::MatchFilterFn;
using query::MatchValue;
using query::MatchWhere;
using query::StartKind;
using query::WithExpr;
using query::WithItem;
using query::WithItemKind;

// A label wins over a variable: (p:person) starts from the collection hashed from "person", while
// (p) treats the variable's own name as a node key and hashes "p". With neither, kind and value
// keep their defaults. The variable is stored in each case, because take_key_condition compares
// predicates with it.
StartSelection start_of_node(const std::optional<std::string>& var, const std::optional<std::string>& label) {
  StartSelection s;
  s.var = var;
  s.label = label;
  if (label) {
    s.kind = StartKind::StartCollection;
    s.value = seahash(*label);
  } else if (var) {
    s.kind = StartKind::StartNode;
    s.value = seahash(*var);
  }
  return s;
}

uint64_t labelled_key_hash(const std::string& label, const std::string& key) { return seahash(label + "/" + key); }

// Turns var._key = 'text' into a direct start at one node. For (p:person) with p._key = 'ann' the
// start becomes the hash of "person/ann"; without the label it is the hash of "ann". Only the
// first such condition is taken: once picked is set, a later one stays an ordinary predicate. On
// false, neither argument has been changed, and callers rely on that to keep using the predicate.
bool take_key_condition(StartSelection& start, MatchWhere& pred) {
  if (start.picked || !start.var || pred.var != *start.var || pred.field != "_key" || pred.op != CmpOp::Eq) {
    return false;
  }
  // A row reference or a literal that is not a string cannot be hashed as a key at this point, so
  // it remains a predicate.
  auto* lit = std::get_if<MatchValue::Lit>(&pred.value.kind);
  if (!lit || !lit->value.is_string()) return false;
  const std::string& key = lit->value.as_string();
  start.kind = StartKind::StartNode;
  start.value = start.label ? labelled_key_hash(*start.label, key) : seahash(key);
  // Must come after the hashing, because key refers to text held inside pred, which is moved from
  // here.
  start.picked = std::move(pred);
  return true;
}

// For predicates collected before the start was known. The order of those that remain is kept, and
// start must already hold its variable and label, since both decide what matches and what is
// hashed.
void extract_key_condition(std::vector<MatchWhere>& preds, StartSelection& start) {
  std::vector<MatchWhere> kept;
  kept.reserve(preds.size());
  for (MatchWhere& pred : preds)
    if (!take_key_condition(start, pred)) kept.push_back(std::move(pred));
  preds = std::move(kept);
}

// Looks without consuming, because parse_match_filter_fn reads the name again to choose its form.
bool peek_is_match_filter_fn(const Parser& p) {
  const Token& t = peek_token(p);
  if (!t.is(TokenKind::Ident)) return false;
  std::string upper = ascii_uppercase_copy(t.text);
  return upper == "BM25" || upper == "ST_DWITHIN";
}

// Expects peek_is_match_filter_fn to have approved the name: everything other than ST_DWITHIN is
// read as BM25. The distance form is complete at its closing parenthesis, while BM25(field,
// 'text') must be followed by a comparison and a threshold, as in > 0.5.
ParseResult<MatchFilterFn> parse_match_filter_fn(Parser& p) {
  QD_ASSIGN_OR_RETURN(std::string name, parse_identifier(p));
  QD_TRY(expect_lparen(p));
  QD_ASSIGN_OR_RETURN(std::string field, parse_qualified_field(p));
  QD_TRY(expect_comma(p));
  if (ascii_uppercase_copy(name) == "ST_DWITHIN") {
    // POINT(x y) is written longitude first.
    QD_ASSIGN_OR_RETURN(auto point, parse_point_literal(p));
    QD_TRY(expect_comma(p));
    QD_ASSIGN_OR_RETURN(double meters, parse_number(p));
    QD_TRY(expect_rparen(p));
    // The pair is swapped here: POINT(13.4 52.5) stores 52.5 first and 13.4 second.
    return MatchFilterFn{MatchFilterFn::StDWithin{point.second, point.first, meters}};
  }
  MatchFilterFn::Bm25 bm25;
  bm25.field = std::move(field);
  QD_ASSIGN_OR_RETURN(bm25.query, parse_string_literal(p));
  QD_TRY(expect_rparen(p));
  QD_ASSIGN_OR_RETURN(bm25.op, parse_cmp_op(p));
  QD_ASSIGN_OR_RETURN(bm25.threshold, parse_number(p));
  return MatchFilterFn{std::move(bm25)};
}

namespace {

MatchWhere literal_pred(std::string var, std::string field, CmpOp op, json::Value v) {
  return MatchWhere{std::move(var), std::move(field), op, MatchValue{MatchValue::Lit{std::move(v)}}};
}

// var.field BETWEEN lo AND hi (two predicates, outside the `_key` rule) or
// var.field op value; a stage reads a bare name on the right as a row
// reference.
ParseStatus read_predicate(Parser& p, bool row_refs, StartSelection& start, std::vector<MatchWhere>& out) {
  QD_ASSIGN_OR_RETURN(std::string var, parse_identifier(p));
  QD_TRY(expect_dot(p));
  QD_ASSIGN_OR_RETURN(std::string field, parse_identifier(p));
  // The scope object lives until the function returns, so it covers both BETWEEN bounds as well as
  // a single value.
  ParamSiteScope site(p, ParamSite::MatchValue);
  if (accept_keyword(p, Keyword::Between)) {
    QD_ASSIGN_OR_RETURN(json::Value lo, parse_literal_value(p));
    // This AND belongs to BETWEEN and has to be consumed here. Otherwise the caller's loop would
    // take it for the start of another condition.
    QD_TRY(expect_keyword(p, Keyword::And, "AND"));
    QD_ASSIGN_OR_RETURN(json::Value hi, parse_literal_value(p));
    // Both bounds are inclusive: age BETWEEN 3 AND 5 becomes age >= 3 and age <= 5. The names are
    // copied for the first predicate and moved only into the second.
    out.push_back(literal_pred(var, field, CmpOp::Gte, std::move(lo)));
    out.push_back(literal_pred(std::move(var), std::move(field), CmpOp::Lte, std::move(hi)));
    return {};
  }
  QD_ASSIGN_OR_RETURN(CmpOp op, parse_cmp_op(p));
  MatchWhere pred{std::move(var), std::move(field), op, {}};
  // Without row_refs a bare name goes to parse_literal_value, which refuses identifiers other than
  // its two function names.
  if (row_refs && peek_token(p).is(TokenKind::Ident)) {
    pred.value = MatchValue{MatchValue::Ref{advance_token(p).text}};
  } else {
    QD_ASSIGN_OR_RETURN(json::Value v, parse_literal_value(p));
    pred.value = MatchValue{MatchValue::Lit{std::move(v)}};
  }
  // The predicate is moved away only when take_key_condition returns true, so it is still whole
  // when it is appended here.
  if (!take_key_condition(start, pred)) out.push_back(std::move(pred));
  return {};
}

}  // namespace

// Conditions are joined by AND alone, and each goes to one of three places: function filters to
// filters, the first usable key equality into start, the rest to preds. start should already come
// from start_of_node, because a key condition is recognised by its variable. Without WHERE nothing
// is changed.
ParseStatus parse_main_where(Parser& p, StartSelection& start, std::vector<MatchWhere>& preds,
                             std::vector<MatchFilterFn>& filters) {
  if (!accept_keyword(p, Keyword::Where)) return {};
  do {
    if (peek_is_match_filter_fn(p)) {
      QD_ASSIGN_OR_RETURN(MatchFilterFn f, parse_match_filter_fn(p));
      filters.push_back(std::move(f));
    } else {
      QD_TRY(read_predicate(p, false, start, preds));
    }
  } while (accept_keyword(p, Keyword::And));
  return {};
}

// The variant for later stages: a bare name on the right refers to a row value. Function filters
// are not recognised here, so BM25( is read as a variable name and fails for want of a dot.
ParseResult<std::vector<MatchWhere>> parse_match_where(Parser& p, StartSelection& start) {
  std::vector<MatchWhere> preds;
  if (!accept_keyword(p, Keyword::Where)) return preds;
  do {
    QD_TRY(read_predicate(p, true, start, preds));
  } while (accept_keyword(p, Keyword::And));
  return preds;
}

ParseResult<MatchOrder> parse_match_order_by(Parser& p) {
  MatchOrder order;
  if (!accept_keyword(p, Keyword::Order)) return order;
  QD_TRY(expect_keyword(p, Keyword::By, "BY"));
  const Token& t = peek_token(p);
  // The name alone decides between the two forms. A score function is parsed as a whole arithmetic
  // expression; anything else is a single key, with b.age kept as the joined text "b.age".
  if (t.is(TokenKind::Ident) && is_score_function_name(ascii_uppercase_copy(t.text))) {
    QD_ASSIGN_OR_RETURN(order.score, parse_additive_expr(p));
  } else {
    QD_ASSIGN_OR_RETURN(std::string key, parse_identifier(p));
    if (accept(p, TokenKind::Dot)) {
      QD_ASSIGN_OR_RETURN(std::string field, parse_identifier(p));
      key += "." + field;
    }
    order.key = std::move(key);
  }
  // ASC is consumed but changes nothing, so it means the same as leaving the direction out.
  if (accept_keyword(p, Keyword::Desc)) order.ascending = false;
  else accept_keyword(p, Keyword::Asc);
  return order;
}

namespace {

// Declared ahead because the expression readers are mutually recursive: a parenthesis in a primary
// starts again at the additive level.
ParseResult<WithExpr> read_with_additive(Parser& p);

ParseResult<WithExpr> read_with_primary(Parser& p) {
  const Token& t = peek_token(p);
  switch (t.kind) {
    case TokenKind::Kw:
    case TokenKind::Ident: {
      // Keywords are accepted as names, so a field such as b.count can be used. Aggregates are
      // recognised only at the head of an item, in read_with_item; deeper in an expression their
      // words are plain names.
      QD_ASSIGN_OR_RETURN(std::string name, parse_identifier(p));
      if (!accept(p, TokenKind::Dot)) return WithExpr{WithExpr::Name{std::move(name)}};
      QD_ASSIGN_OR_RETURN(std::string field, parse_identifier(p));
      return WithExpr{WithExpr::Field{std::move(name), std::move(field)}};
    }
    case TokenKind::Num:
      return WithExpr{WithExpr::Lit{advance_token(p).number}};
    case TokenKind::LParen: {
      advance_token(p);
      // Each open parenthesis adds a round of C++ recursion, so the depth is counted and entering
      // can be refused. The inner expression is returned without a wrapper, so parentheses affect
      // grouping only.
      QD_TRY(enter_nesting(p));
      QD_ASSIGN_OR_RETURN(WithExpr inner, read_with_additive(p));
      QD_TRY(expect_rparen(p));
      leave_nesting(p);
      return inner;
    }
    case TokenKind::Param: {
      QD_ASSIGN_OR_RETURN(const json::Value* v, bound_param(p, t.param));
      // The parameter becomes a plain numeric literal in the expression, so anything without a
      // numeric value is refused.
      std::optional<double> d = v->as_f64();
      if (!d) return ParamTypeError{t.param, "number"};
      advance_token(p);
      return WithExpr{WithExpr::Lit{*d}};
    }
    default:
      return ExpectedError{"number, identifier, or ( in WITH expression", token_debug_text(t)};
  }
}

// Sits between the primary and additive readers, which is what gives * and / precedence: in a + b
// * 2 the additive level receives b * 2 as one operand.
ParseResult<WithExpr> read_with_multiplicative(Parser& p) {
  return read_arith_chain<WithExpr, WithExpr::Mul, WithExpr::Div>(p, read_with_primary, TokenKind::Star,
                                                                  TokenKind::Slash);
}

ParseResult<WithExpr> read_with_additive(Parser& p) {
  return read_arith_chain<WithExpr, WithExpr::Add, WithExpr::Sub>(p, read_with_multiplicative, TokenKind::Plus,
                                                                  TokenKind::Dash);
}

// Any keyword other than SUM, AVG and MIN gives Max, so callers must test with is_with_aggregate
// first.
WithItemKind aggregate_kind(Keyword k) {
  if (k == Keyword::Sum) return WithItemKind::Sum;
  if (k == Keyword::Avg) return WithItemKind::Avg;
  if (k == Keyword::Min) return WithItemKind::Min;
  return WithItemKind::Max;
}

bool is_with_aggregate(const Token& t) {
  return t.is_keyword(Keyword::Sum) || t.is_keyword(Keyword::Avg) || t.is_keyword(Keyword::Min) ||
         t.is_keyword(Keyword::Max);
}

ParseResult<WithItem> read_with_item(Parser& p) {
  WithItem item;
  const Token& t = peek_token(p);
  if (t.is_keyword(Keyword::Count)) {
    advance_token(p);
    QD_TRY(expect_lparen(p));
    // The star is optional, so COUNT() and COUNT(*) mean the same. No expression is stored for a
    // count.
    accept(p, TokenKind::Star);
    QD_TRY(expect_rparen(p));
    item.kind = WithItemKind::Count;
  } else if (is_with_aggregate(t)) {
    item.kind = aggregate_kind(advance_token(p).keyword);
    QD_TRY(expect_lparen(p));
    QD_ASSIGN_OR_RETURN(item.expr, read_with_additive(p));
    QD_TRY(expect_rparen(p));
  } else {
    QD_ASSIGN_OR_RETURN(item.expr, read_with_additive(p));
  }
  if (accept_keyword(p, Keyword::As)) {
    QD_ASSIGN_OR_RETURN(item.alias, parse_identifier(p));
    return item;
  }
  // Only a bare name or a field names itself (WITH b.score is "score").
  if (item.kind == WithItemKind::Expr) {
    if (auto* n = std::get_if<WithExpr::Name>(&item.expr->kind)) {
      item.alias = n->name;
      return item;
    }
    if (auto* f = std::get_if<WithExpr::Field>(&item.expr->kind)) {
      item.alias = f->field;
      return item;
    }
  }
  return ExpectedError{"AS alias (required for aggregate/complex expressions)", token_debug_text(peek_token(p))};
}

// The value of a condition inside a stage's start pattern.
ParseResult<MatchValue> read_start_cond_value(Parser& p) {
  const Token& t = peek_token(p);
  MatchValue out;
  if (t.is_keyword(Keyword::Null)) out.kind = MatchValue::Lit{json::Value()};
  else if (t.is_keyword(Keyword::True)) out.kind = MatchValue::Lit{json::Value(true)};
  else if (t.is_keyword(Keyword::False)) out.kind = MatchValue::Lit{json::Value(false)};
  else if (t.is(TokenKind::Ident)) out.kind = MatchValue::Ref{t.text};
  else if (t.is(TokenKind::Str)) out.kind = MatchValue::Lit{json::Value(t.text)};
  else if (t.is(TokenKind::Num)) out.kind = MatchValue::Lit{std::isfinite(t.number) ? json::Value(t.number) : json::Value()};
  else if (t.is(TokenKind::Param)) {
    QD_ASSIGN_OR_RETURN(const json::Value* v, bound_param(p, t.param));
    out.kind = MatchValue::Lit{*v};
  } else {
    return ExpectedError{"literal or row reference in WHERE", token_debug_text(t)};
  }
  advance_token(p);
  return out;
}

ParseStatus read_start_conds(Parser& p, const std::string& var, std::vector<MatchWhere>& out) {
  do {
    MatchWhere cond;
    // Conditions inside the pattern name only the field, as in (p:person WHERE age > 3), so the
    // pattern's variable is filled in. extract_key_condition needs it to match them against the
    // start.
    cond.var = var;
    QD_ASSIGN_OR_RETURN(cond.field, parse_identifier(p));
    QD_ASSIGN_OR_RETURN(cond.op, parse_cmp_op(p));
    QD_ASSIGN_OR_RETURN(cond.value, read_start_cond_value(p));
    out.push_back(std::move(cond));
  } while (accept_keyword(p, Keyword::And));
  return {};
}

}  // namespace

// The cursor must already be past WITH. At least one item is required, and a trailing comma is an
// error because another item must follow it.
ParseResult<std::vector<WithItem>> parse_with_clause(Parser& p) {
  std::vector<WithItem> items;
  do {
    QD_ASSIGN_OR_RETURN(WithItem item, read_with_item(p));
    items.push_back(std::move(item));
  } while (accept(p, TokenKind::Comma));
  return items;
}

// Three forms are accepted: ('key') or ($1) for a node by key, (var), and (var:label) with
// optional conditions. Conditions are read only after a label; without one the closing parenthesis
// must follow the name.
ParseResult<StageStart> parse_stage_start(Parser& p) {
  StageStart out;
  QD_TRY(expect_lparen(p));
  const Token& t = peek_token(p);
  if (t.is(TokenKind::Param) || t.is(TokenKind::Str)) {
    std::string slug = t.text;
    if (t.is(TokenKind::Param)) {
      QD_ASSIGN_OR_RETURN(const json::Value* v, bound_param(p, t.param));
      if (!v->is_string()) return ParamTypeError{t.param, "string"};
      slug = v->as_string();
    }
    advance_token(p);
    QD_TRY(expect_rparen(p));
    // The key is passed in the variable's place to have it hashed as a start node, so ('ann')
    // starts at the hash of "ann". The variable is then cleared, because this form binds no name.
    out.start = start_of_node(slug, std::nullopt);
    out.start.var.reset();
    return out;
  }
  QD_ASSIGN_OR_RETURN(std::string var, parse_identifier(p));
  if (!accept(p, TokenKind::Colon)) {
    QD_TRY(expect_rparen(p));
    out.start = start_of_node(var, std::nullopt);
    return out;
  }
  QD_ASSIGN_OR_RETURN(std::string label, parse_identifier(p));
  if (accept_keyword(p, Keyword::Where)) QD_TRY(read_start_conds(p, var, out.conds));
  QD_TRY(expect_rparen(p));
  // The start must be built before the key condition is extracted, as the extraction replaces the
  // collection start. For (p:person WHERE _key = 'ann' AND age > 3) it ends as the node hashed
  // from "person/ann", with only age > 3 left in conds.
  out.start = start_of_node(var, label);
  extract_key_condition(out.conds, out.start);
  return out;
}

}  // namespace quendal::sql
