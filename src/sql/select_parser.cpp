// The SELECT front end; see select_parser.h. The plain path reads its
// clauses in a fixed order (SELECT [DISTINCT] items FROM source [WHERE]
// [GROUP BY] [HAVING] [ORDER BY] {LIMIT | OFFSET}) and then insists on the
// end of the text, so a misplaced or misspelt clause is an error rather
// than a silently shorter query.
#include "sql/select_parser.h"

#include "common/hash.h"
#include "sql/cond_lowering.h"
#include "sql/cond_parser.h"
#include "sql/literals.h"
#include "sql/match_select.h"
#include "sql/score_parser.h"
#include "sql/select_aliases.h"
#include "sql/select_item.h"

namespace quendal::sql {

using query::ScoreExpr;
using query::ScoreKind;
using query::Step;

namespace {

const char kUnionRefusal[] =
    "UNION — plain `SELECT … UNION SELECT …` is not supported; use `SELECT … FROM MATCH … "
    "UNION SELECT … FROM MATCH …`, or run the two SELECTs separately and merge";

// What a plain query collects before it is lowered.
struct PlainSelect {
  bool distinct = false;
  std::vector<std::string> items;
  // (x, f) of each item written x.f, checked against FROM.
  std::vector<std::pair<std::string, std::string>> qualified;
  std::vector<std::pair<ScoreExpr, std::string>> score_items;
  std::optional<std::string> collection;  // none for ALL
  std::vector<Cond> where;
  std::vector<std::string> group_by;
  std::vector<Cond> having;
  std::optional<Step> sort;
  std::optional<uint64_t> offset;
  std::optional<uint64_t> limit;
};

// The graph forms, told by a look over the whole list: several FROM
// sources (a comma at bracket depth 0 after the first FROM, before WHERE,
// ORDER, LIMIT, GROUP, WITH or UNION), a shortest path (FROM MATCH
// shortest anywhere), or FROM directly followed by MATCH anywhere.
enum class Form { Plain, MultiSource, Match, ShortestPath };

Form detect_form(std::span<const Token> tokens) {
  size_t from = tokens.size();
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].is_keyword(Keyword::From)) {
      from = i;
      break;
    }
  }
  if (from + 1 < tokens.size()) {
    int depth = 0;
    for (size_t i = from + 1; i < tokens.size(); ++i) {
      const Token& t = tokens[i];
      if (t.is(TokenKind::LParen) || t.is(TokenKind::LBrace) || t.is(TokenKind::LBracket)) {
        ++depth;
      } else if (t.is(TokenKind::RParen) || t.is(TokenKind::RBrace) || t.is(TokenKind::RBracket)) {
        if (depth > 0) --depth;
      } else if (depth == 0) {
        if (t.is_keyword(Keyword::Where) || t.is_keyword(Keyword::Order) ||
            t.is_keyword(Keyword::Limit) || t.is_keyword(Keyword::Group) ||
            t.is_keyword(Keyword::With) || t.is_keyword(Keyword::Union)) {
          break;
        }
        if (t.is(TokenKind::Comma)) return Form::MultiSource;
      }
    }
  }
  bool match = false;
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (!tokens[i].is_keyword(Keyword::From) || !tokens[i + 1].is_keyword(Keyword::Match)) continue;
    match = true;
    const Token& next = i + 2 < tokens.size() ? tokens[i + 2] : tokens[i + 1];
    if (next.is(TokenKind::Ident) && equals_ignore_ascii_case(next.text, "shortest")) return Form::ShortestPath;
  }
  return match ? Form::Match : Form::Plain;
}

void add_score_item(PlainSelect& q, SelectItem&& item) {
  if (auto* bare = std::get_if<select_item::Bm25Bare>(&item)) {
    std::string alias = "_bm25_" + bare->field + "_score";
    q.score_items.emplace_back(ScoreExpr(ScoreExpr::Bm25{std::move(bare->field), std::move(bare->query)}),
                               std::move(alias));
  } else {
    auto& scored = std::get<select_item::Scored>(item);
    q.score_items.emplace_back(std::move(scored.expr), std::move(scored.alias));
  }
}

ParseStatus read_select_list(Parser& p, PlainSelect& q) {
  if (accept(p, TokenKind::Star)) {
    // After *, only score items may follow.
    while (accept(p, TokenKind::Comma)) {
      QD_ASSIGN_OR_RETURN(SelectItem item, parse_select_item(p));
      if (std::holds_alternative<select_item::Plain>(item)) {
        return InvalidValueError{
            "cannot mix * with plain fields; use score functions with AS alias after *"};
      }
      add_score_item(q, std::move(item));
    }
    return {};
  }
  do {
    // A qualifier (t.price) is dropped once FROM shows it names the table.
    const Token& after_dot = peek_token_at(p, 2);
    if (peek_token(p).is(TokenKind::Ident) && peek_token_at(p, 1).is(TokenKind::Dot) &&
        (after_dot.is(TokenKind::Ident) || after_dot.is(TokenKind::Str))) {
      q.qualified.emplace_back(advance_token(p).text, after_dot.text);
      advance_token(p);
    }
    QD_ASSIGN_OR_RETURN(SelectItem item, parse_select_item(p));
    if (auto* plain = std::get_if<select_item::Plain>(&item)) q.items.push_back(std::move(plain->text));
    else add_score_item(q, std::move(item));
  } while (accept(p, TokenKind::Comma));
  return {};
}

// A qualified item x.f reads the member f of the table the query reads;
// any other x is most likely an object field whose member was meant.
ParseStatus check_qualifiers(const PlainSelect& q) {
  for (const auto& [x, f] : q.qualified) {
    if (q.collection && x == *q.collection) continue;
    return InvalidValueError{x + "." + f + ": " + x + " is not the table this query reads (" +
                             q.collection.value_or("ALL") + "); to read the member " + f +
                             " of the object field " + x + ", write " + x + "->>'" + f + "'"};
  }
  return {};
}

// Every plain select item must be a GROUP BY key, unless it is computed
// (its text, after one alias wrapper, begins with "__").
ParseStatus check_group_by(const PlainSelect& q) {
  for (const std::string& item : q.items) {
    std::string_view text = item;
    if (text.size() >= 6 && text.substr(0, 6) == "__AS__") {
      size_t sep = text.find('\x01');
      if (sep != std::string_view::npos) text = text.substr(sep + 1);
    }
    if (text.size() >= 2 && text.substr(0, 2) == "__") continue;
    bool grouped = false;
    for (const std::string& key : q.group_by) grouped = grouped || key == text;
    if (!grouped) return GroupByColumnError{std::string(text)};
  }
  return {};
}

bool accept_direction(Parser& p, bool* ascending) {
  if (accept_keyword(p, Keyword::Asc)) {
    *ascending = true;
    return true;
  }
  if (accept_keyword(p, Keyword::Desc)) {
    *ascending = false;
    return true;
  }
  return false;
}

// The direction of an ORDER BY key written without ASC or DESC: a plain
// field, and one bare distance call (nearest first), sort ascending; every
// other expression sorts descending (highest score first), arithmetic over
// distances included.
bool ascending_by_default(const ScoreExpr& expr) {
  switch (score_kind_id(expr)) {
    case ScoreKind::Field: case ScoreKind::StDistance: case ScoreKind::VectorL2: case ScoreKind::VectorL1:
      return true;
    case ScoreKind::Lit: case ScoreKind::Bm25: case ScoreKind::Bm25Norm: case ScoreKind::SearchScore:
    case ScoreKind::VectorCosine: case ScoreKind::VectorDot: case ScoreKind::Add: case ScoreKind::Sub:
    case ScoreKind::Mul: case ScoreKind::Div: case ScoreKind::Neg:
      return false;
  }
  return false;
}

// The ORDER BY key after BY: a vector key (field <=> vector), a list of
// field keys, or one score expression.
ParseResult<Step> read_sort_key(Parser& p) {
  const Token& next = peek_token_at(p, 1);
  if (peek_token(p).is(TokenKind::Ident) &&
      (next.is(TokenKind::VecCosineOp) || next.is(TokenKind::VecL2Op) ||
       next.is(TokenKind::VecDotOp) || next.is(TokenKind::VecL1Op))) {
    QD_ASSIGN_OR_RETURN(std::string field, parse_identifier(p));
    const Token& op = advance_token(p);
    query::VectorMetric metric = op.is(TokenKind::VecCosineOp) ? query::VectorMetric::Cosine
                                 : op.is(TokenKind::VecL2Op)   ? query::VectorMetric::L2
                                 : op.is(TokenKind::VecDotOp)  ? query::VectorMetric::Dot
                                                               : query::VectorMetric::L1;
    QD_ASSIGN_OR_RETURN(std::vector<float> vector, parse_vector_literal(p));
    return Step(Step::SortByVector{std::move(field), std::move(vector), metric});
  }
  QD_ASSIGN_OR_RETURN(ScoreExpr expr, parse_additive_expr(p));
  auto* field = std::get_if<ScoreExpr::Field>(&expr.kind);
  bool ascending = ascending_by_default(expr);
  accept_direction(p, &ascending);
  if (!field) return Step(Step::SortByExpr{std::move(expr), ascending});
  std::vector<std::pair<std::string, bool>> keys;
  keys.emplace_back(std::move(field->name), ascending);
  while (accept(p, TokenKind::Comma)) {
    QD_ASSIGN_OR_RETURN(std::string name, parse_identifier(p));
    std::string key = parse_json_path(p, std::move(name));
    bool asc = true;
    accept_direction(p, &asc);
    keys.emplace_back(std::move(key), asc);
  }
  return Step(Step::Sort{std::move(keys)});
}

ParseResult<PlainSelect> read_plain_select(Parser& p) {
  PlainSelect q;
  QD_TRY(expect_keyword(p, Keyword::Select, "SELECT"));
  q.distinct = accept_keyword(p, Keyword::Distinct);
  // A qualified star (d.*) reads as a plain star.
  if (peek_token(p).is(TokenKind::Ident) && peek_token_at(p, 1).is(TokenKind::Dot) &&
      peek_token_at(p, 2).is(TokenKind::Star)) {
    advance_token(p);
    advance_token(p);
  }
  QD_TRY(read_select_list(p, q));
  QD_TRY(expect_keyword(p, Keyword::From, "FROM"));
  QD_ASSIGN_OR_RETURN(q.collection, parse_collection_or_all(p));
  QD_TRY(check_qualifiers(q));
  if (accept_keyword(p, Keyword::Where)) {
    QD_ASSIGN_OR_RETURN(q.where, parse_or_condition(p));
  }
  if (accept_keyword(p, Keyword::Group)) {
    QD_TRY(expect_keyword(p, Keyword::By, "BY"));
    do {
      QD_ASSIGN_OR_RETURN(std::string key, parse_identifier(p));
      q.group_by.push_back(std::move(key));
    } while (accept(p, TokenKind::Comma));
    QD_TRY(resolve_group_aliases(q.items, q.group_by));
    QD_TRY(check_group_by(q));
  }
  if (accept_keyword(p, Keyword::Having)) {
    QD_ASSIGN_OR_RETURN(q.having, parse_or_condition(p));
  }
  if (accept_keyword(p, Keyword::Order)) {
    QD_TRY(expect_keyword(p, Keyword::By, "BY"));
    QD_ASSIGN_OR_RETURN(Step sort, read_sort_key(p));
    q.sort = std::move(sort);
  }
  for (;;) {
    if (accept_keyword(p, Keyword::Limit)) {
      QD_ASSIGN_OR_RETURN(q.limit, parse_non_negative_integer(p));
    } else if (accept_keyword(p, Keyword::Offset)) {
      QD_ASSIGN_OR_RETURN(q.offset, parse_non_negative_integer(p));
    } else {
      break;
    }
  }
  const Token& rest = peek_token(p);
  if (rest.is_keyword(Keyword::Union)) return ExpectedError{"end of query", kUnionRefusal};
  if (!rest.is(TokenKind::Eof)) return ExpectedError{"end of query", token_debug_text(rest)};
  return q;
}

bool is_key_lookup(const Cond& c) {
  auto* cmp = std::get_if<cond::Cmp>(&c.kind);
  return cmp && cmp->op == CondOp::Eq && cmp->field == "_key" && cmp->value.is_string();
}

bool is_distance_cond(const Cond& c) {
  return std::holds_alternative<cond::StDWithin>(c.kind) ||
         std::holds_alternative<cond::StDistance>(c.kind);
}

bool is_vector_near_cond(const Cond& c) {
  return std::holds_alternative<cond::VectorNear>(c.kind);
}

// Source and WHERE steps. A _key equality on a collection becomes a
// single-node source; otherwise spatial distance tests, or failing those
// VECTOR_NEAR tests, run first (they can source themselves from an index)
// and are followed by the collection test; otherwise the collection is the
// source.
std::vector<Step> lower_source(PlainSelect& q, std::optional<PipelineQuery::KeyLookup>& key_lookup) {
  std::vector<Step> plan;
  plan.reserve(q.where.size() + 8);
  if (!q.collection) {
    plan.push_back(Step::All{});
    for (Cond& c : q.where) plan.push_back(compile_cond(std::move(c)));
    return plan;
  }
  const std::string& collection = *q.collection;
  for (size_t i = 0; i < q.where.size(); ++i) {
    if (!is_key_lookup(q.where[i])) continue;
    const std::string& key = std::get<cond::Cmp>(q.where[i].kind).value.as_string();
    plan.push_back(Step::One{seahash(collection + "/" + key)});
    key_lookup = PipelineQuery::KeyLookup{collection, key};
    for (size_t j = 0; j < q.where.size(); ++j)
      if (j != i) plan.push_back(compile_cond(std::move(q.where[j])));
    return plan;
  }
  bool (*first_kind)(const Cond&) = nullptr;
  for (const Cond& c : q.where)
    if (is_distance_cond(c)) first_kind = is_distance_cond;
  if (!first_kind) {
    for (const Cond& c : q.where)
      if (is_vector_near_cond(c)) first_kind = is_vector_near_cond;
  }
  if (!first_kind) {
    plan.push_back(Step::Collection{seahash(collection)});
    for (Cond& c : q.where) plan.push_back(compile_cond(std::move(c)));
    return plan;
  }
  for (Cond& c : q.where)
    if (first_kind(c)) plan.push_back(compile_cond(std::move(c)));
  plan.push_back(Step::WhereEq{"_collection", json::Value(collection)});
  for (Cond& c : q.where)
    if (!first_kind(c)) plan.push_back(compile_cond(std::move(c)));
  return plan;
}

PipelineQuery lower_plain_select(PlainSelect&& q) {
  PipelineQuery out;
  std::vector<Step>& plan = out.plan;
  plan = lower_source(q, out.key_lookup);
  // Group rows carry each item under its output name, and are sorted as
  // rows; without grouping the nodes are sorted, by the items' texts.
  bool grouped = !q.group_by.empty();
  append_group_steps(plan, std::move(q.group_by), std::move(q.having), q.distinct);
  // ORDER BY of one key that names a score item's alias sorts by a copy of
  // that item's expression; the projection stays.
  if (q.sort) {
    if (auto* sort = std::get_if<Step::Sort>(&q.sort->kind); sort && sort->keys.size() == 1) {
      for (const auto& [expr, alias] : q.score_items) {
        if (alias != sort->keys[0].first) continue;
        q.sort = Step(Step::SortByExpr{clone_score_expr(expr), sort->keys[0].second});
        break;
      }
    }
    if (auto* sort = std::get_if<Step::Sort>(&q.sort->kind); sort && !grouped)
      resolve_sort_aliases(q.items, sort->keys);
  }
  append_tail_steps(plan, std::move(q.sort), q.offset, q.limit, std::move(q.items),
                    std::move(q.score_items));
  return out;
}

// A MATCH query, or several joined by UNION; nothing else may follow.
ParseResult<SelectQuery> read_match_union(Parser& p) {
  QD_ASSIGN_OR_RETURN(query::MatchQuery first, parse_match_select(p));
  if (!peek_token(p).is_keyword(Keyword::Union)) {
    QD_TRY(expect_end_of_query(p));
    return SelectQuery(std::move(first));
  }
  MatchUnionQuery u;
  u.arms.push_back(std::move(first));
  while (accept_keyword(p, Keyword::Union)) {
    QD_ASSIGN_OR_RETURN(query::MatchQuery arm, parse_match_select(p));
    u.arms.push_back(std::move(arm));
  }
  QD_TRY(expect_end_of_query(p));
  return SelectQuery(std::move(u));
}

}  // namespace

namespace {

ParseResult<SelectQuery> parse_select_from(Parser& p) {
  const Token& first = peek_token(p);
  if (first.is_keyword(Keyword::Match)) {
    return ExpectedError{"SELECT ... FROM MATCH (...)",
                         "bare MATCH statement — write it as `SELECT ... FROM MATCH (...)`"};
  }
  if (first.is_keyword(Keyword::Select)) {
    switch (detect_form(p.tokens)) {
      case Form::MultiSource: {
        QD_ASSIGN_OR_RETURN(query::MultiSourceQuery q, parse_multi_source_select(p));
        return SelectQuery(std::move(q));
      }
      case Form::Match:
        return read_match_union(p);
      case Form::ShortestPath: {
        QD_ASSIGN_OR_RETURN(query::ShortestPathQuery q, parse_shortest_select(p));
        return SelectQuery(std::move(q));
      }
      case Form::Plain:
        break;
    }
  }
  QD_ASSIGN_OR_RETURN(PlainSelect q, read_plain_select(p));
  return SelectQuery(lower_plain_select(std::move(q)));
}

}  // namespace

ParseResult<SelectQuery> parse_select(std::vector<Token> tokens, std::vector<json::Value> params) {
  Parser p(std::move(tokens), std::move(params));
  return parse_select_from(p);
}

ParseResult<SelectQuery> parse_select(std::span<const Token> tokens, std::span<const json::Value> params) {
  Parser p(tokens, params);
  return parse_select_from(p);
}

ParseResult<SelectQuery> parse_select(std::span<const Token> tokens, std::span<const json::Value> params,
                                      std::vector<ParamUse>& uses) {
  Parser p(tokens, params);
  p.param_uses = &uses;
  return parse_select_from(p);
}

}  // namespace quendal::sql
