// Edge statement parsing; see edge_statements.h.
#include "sql/edge_statements.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/hash.h"
#include "common/json_writer.h"
#include "sql/cond.h"
#include "sql/literals.h"

namespace quendal::sql {

namespace {

// ---- Node patterns: (name:label {key: value, ...}), every part optional.
// The MATCH query parser reads the same patterns; this reader is private
// to the statements until the two share one.

struct StatementNode {
  // (key, literal value) in written order; a repeated key is kept.
  std::vector<std::pair<std::string, json::Value>> properties;
  // An identifier, a quoted string, or the text of a string parameter.
  std::optional<std::string> variable;
  std::optional<std::string> label;
};

// The name and label: ($n), (name), (name:label) or (:label).
ParseStatus read_name_and_label(Parser& p, StatementNode& node) {
  const Token& t = peek_token(p);
  if (t.is(TokenKind::Param)) {
    advance_token(p);
    QD_ASSIGN_OR_RETURN(const json::Value* v, bound_param(p, t.param));
    if (!v->is_string()) return ParamTypeError{t.param, "string"};
    node.variable = v->as_string();
    return {};
  }
  if (t.is(TokenKind::Ident) || t.is(TokenKind::Str)) {
    QD_ASSIGN_OR_RETURN(node.variable, parse_identifier(p));
  }
  if (accept(p, TokenKind::Colon)) {
    QD_ASSIGN_OR_RETURN(node.label, parse_identifier(p));
  }
  return {};
}

// {key: value, ...} with the cursor on "{"; commas are optional.
ParseStatus read_properties(Parser& p, StatementNode& node) {
  advance_token(p);
  while (!accept(p, TokenKind::RBrace)) {
    if (peek_token(p).is(TokenKind::Eof)) return UnexpectedEofError{"}"};
    QD_ASSIGN_OR_RETURN(std::string key, parse_identifier(p));
    const Token& colon = peek_token(p);
    if (!colon.is(TokenKind::Colon)) return unexpected_token(colon, ":");
    advance_token(p);
    QD_ASSIGN_OR_RETURN(json::Value value, parse_literal_value(p));
    node.properties.emplace_back(std::move(key), std::move(value));
    accept(p, TokenKind::Comma);
  }
  return {};
}

// "(" ... ")" with the cursor on "(". A keyword in the first place is no
// name; ($n) takes its name from a string parameter and nothing else.
ParseResult<StatementNode> read_node_pattern(Parser& p) {
  QD_TRY(expect_lparen(p));
  StatementNode node;
  if (accept(p, TokenKind::RParen)) return node;
  const bool param = peek_token(p).is(TokenKind::Param);
  QD_TRY(read_name_and_label(p, node));
  if (!param && peek_token(p).is(TokenKind::LBrace)) QD_TRY(read_properties(p, node));
  QD_TRY(expect_rparen(p));
  return node;
}


// How a missing token is refused (see the header).
enum class Form : uint8_t { First, Second };

ParseStatus expect_token(Parser& p, TokenKind kind, const char* expected, Form form) {
  const Token& t = peek_token(p);
  if (t.is(kind)) {
    advance_token(p);
    return {};
  }
  if (form == Form::First) return unexpected_token(t, expected);
  return ExpectedError{expected, token_debug_text(t)};
}

// What an attribute map gives at the end of the input before its "}":
// UnexpectedEof "}", Expected "}", or the refusal of the next name.
enum class MapEnd : uint8_t { BraceFirst, BraceSecond, Name };

struct MapRules {
  Form colon;  // the ":" after a name
  MapEnd end;
};

// "{" { name ":" value [","] } "}" with the cursor on "{"; a later equal
// name replaces the value.
ParseResult<json::Object> read_attribute_map(Parser& p, MapRules rules) {
  advance_token(p);
  json::Object map;
  while (!accept(p, TokenKind::RBrace)) {
    if (peek_token(p).is(TokenKind::Eof)) {
      if (rules.end == MapEnd::BraceFirst) return UnexpectedEofError{"}"};
      if (rules.end == MapEnd::BraceSecond) return ExpectedError{"}", "Eof"};
    }
    QD_ASSIGN_OR_RETURN(std::string name, parse_identifier(p));
    QD_TRY(expect_token(p, TokenKind::Colon, ":", rules.colon));
    QD_ASSIGN_OR_RETURN(json::Value value, parse_literal_value(p));
    map.insert_or_assign(std::move(name), std::move(value));
    accept(p, TokenKind::Comma);
  }
  return map;
}

// The compact text of a non-empty map.
std::optional<std::string> map_text(const std::optional<json::Object>& map) {
  if (!map || map->empty()) return std::nullopt;
  return json::to_string(json::Value(*map));
}

// "(" slug ")": a quoted string or a string parameter.
ParseResult<std::string> parse_slug(Parser& p) {
  QD_TRY(expect_lparen(p));
  QD_ASSIGN_OR_RETURN(std::string slug, parse_string_literal(p));
  QD_TRY(expect_rparen(p));
  return slug;
}

struct EdgePattern {
  std::string from;
  std::string to;
  std::string edge_type;
  std::optional<json::Object> map;  // present when braces were written
};

// ('from')-[:type {map}]->('to') of INSERT and DELETE.
ParseResult<EdgePattern> parse_edge_pattern(Parser& p, MapRules rules) {
  EdgePattern e;
  QD_ASSIGN_OR_RETURN(e.from, parse_slug(p));
  QD_TRY(expect_token(p, TokenKind::Dash, "-", Form::First));
  QD_TRY(expect_token(p, TokenKind::LBracket, "[", Form::First));
  QD_TRY(expect_token(p, TokenKind::Colon, ":", Form::First));
  QD_ASSIGN_OR_RETURN(e.edge_type, parse_edge_type(p));
  if (peek_token(p).is(TokenKind::LBrace)) {
    QD_ASSIGN_OR_RETURN(e.map, read_attribute_map(p, rules));
  }
  QD_TRY(expect_token(p, TokenKind::RBracket, "]", Form::First));
  QD_TRY(expect_token(p, TokenKind::Arrow, "->", Form::First));
  QD_ASSIGN_OR_RETURN(e.to, parse_slug(p));
  return e;
}

// name or qualifier.name (the qualifier is dropped).
ParseResult<std::string> parse_attribute_name(Parser& p) {
  QD_ASSIGN_OR_RETURN(std::string name, parse_identifier(p));
  if (accept(p, TokenKind::Dot)) {
    QD_ASSIGN_OR_RETURN(name, parse_identifier(p));
  }
  return name;
}

// "=" value, in the second form.
ParseResult<json::Value> parse_assigned_value(Parser& p) {
  QD_TRY(expect_token(p, TokenKind::Eq, "=", Form::Second));
  return parse_literal_value(p);
}

// SET name = value, ... of an edge update.
ParseResult<Assignments> parse_edge_sets(Parser& p) {
  QD_TRY(expect_keyword(p, Keyword::Set, "SET"));
  Assignments sets;
  do {
    QD_ASSIGN_OR_RETURN(std::string name, parse_attribute_name(p));
    if (name == "_key")
      return InvalidValueError{"cannot UPDATE _key (edge identity); delete and re-insert instead"};
    QD_ASSIGN_OR_RETURN(json::Value value, parse_assigned_value(p));
    sets.emplace_back(std::move(name), std::move(value));
  } while (accept(p, TokenKind::Comma));
  return sets;
}

// One comparison of MATCH ... INSERT's WHERE: var.field op value.
struct MatchCond {
  std::string field;
  json::Value value;
  CondOp op = CondOp::Eq;
};

// The operator of a comparison token.
std::optional<CondOp> comparison_of(TokenKind k) {
  switch (k) {
    case TokenKind::Eq: return CondOp::Eq;
    case TokenKind::Neq: return CondOp::Neq;
    case TokenKind::Gt: return CondOp::Gt;
    case TokenKind::Lt: return CondOp::Lt;
    case TokenKind::Gte: return CondOp::Gte;
    case TokenKind::Lte: return CondOp::Lte;
    default: return std::nullopt;  // every other token is no operator
  }
}

// The bound of an ordering comparison must be a number: a $n bound to
// anything else is a parameter type error, any other value is refused at
// its first token.
ParseStatus check_ordering_bound(const Token& first, const json::Value& value) {
  if (value.as_f64()) return {};
  if (first.is(TokenKind::Param)) return ParamTypeError{first.param, "number"};
  return ExpectedError{"number", token_debug_text(first)};
}

ParseResult<MatchCond> parse_match_condition(Parser& p) {
  MatchCond c;
  QD_TRY(parse_identifier(p));  // the variable, not compared with the pattern's
  QD_TRY(expect_token(p, TokenKind::Dot, ".", Form::First));
  QD_ASSIGN_OR_RETURN(c.field, parse_identifier(p));
  const Token& op = peek_token(p);
  std::optional<CondOp> cmp = comparison_of(op.kind);
  if (!cmp) return unexpected_token(op, "comparison operator");
  c.op = *cmp;
  advance_token(p);
  const Token& first = peek_token(p);
  QD_ASSIGN_OR_RETURN(c.value, parse_literal_value(p));
  if (c.op != CondOp::Eq && c.op != CondOp::Neq) QD_TRY(check_ordering_bound(first, c.value));
  return c;
}

// The ordering bounds were checked to be numbers by parse_match_condition.
query::Step match_step(MatchCond&& c) {
  switch (c.op) {
    case CondOp::Eq: return query::Step::WhereEq{std::move(c.field), std::move(c.value)};
    case CondOp::Neq: return query::Step::WhereNeq{std::move(c.field), std::move(c.value)};
    case CondOp::Gt: return query::Step::WhereGt{std::move(c.field), std::move(c.value)};
    case CondOp::Lt: return query::Step::WhereLt{std::move(c.field), std::move(c.value)};
    case CondOp::Gte: return query::Step::WhereGte{std::move(c.field), std::move(c.value)};
    case CondOp::Lte: return query::Step::WhereLte{std::move(c.field), std::move(c.value)};
  }
  return query::Step::WhereLte{std::move(c.field), std::move(c.value)};
}

constexpr const char* kNamedTarget = "named target like (classroom/C) or (:label {_key: val})";

// The slug of the node every matched node is linked to.
ParseResult<std::string> target_slug(const StatementNode& target) {
  if (target.variable && target.variable->find('/') != std::string::npos) return *target.variable;
  if (target.label) {
    for (const auto& [key, value] : target.properties) {
      if (key != "_key") continue;
      if (value.is_string()) return *target.label + "/" + value.as_string();
      break;
    }
    return ExpectedError{kNamedTarget, "label '" + *target.label + "' without a string _key"};
  }
  if (target.variable)
    return ExpectedError{kNamedTarget, "variable '" + *target.variable + "' without label or slug"};
  return ExpectedError{"named target like (classroom/C)", "unnamed node"};
}

// Some("label") or None, the got part of an unnamed MATCH source.
std::string optional_label_debug(const std::optional<std::string>& label) {
  if (!label) return "None";
  return "Some(" + text_debug_form(*label) + ")";
}

}  // namespace

ParseResult<stmt::InsertEdge> parse_edge_insert(Parser& p) {
  stmt::InsertEdge out;
  do {
    QD_ASSIGN_OR_RETURN(EdgePattern e, parse_edge_pattern(p, MapRules{Form::First, MapEnd::BraceFirst}));
    out.edges.push_back(EdgeSpec{std::move(e.from), std::move(e.to), std::move(e.edge_type), map_text(e.map)});
  } while (accept(p, TokenKind::Comma));
  return out;
}

ParseResult<stmt::DeleteEdge> parse_edge_delete(Parser& p) {
  stmt::DeleteEdge out;
  do {
    QD_ASSIGN_OR_RETURN(EdgePattern e, parse_edge_pattern(p, MapRules{Form::Second, MapEnd::BraceSecond}));
    out.edges.push_back(EdgeMatch{std::move(e.from), std::move(e.to), std::move(e.edge_type), std::move(e.map)});
  } while (accept(p, TokenKind::Comma));
  return out;
}

ParseResult<stmt::UpdateEdge> parse_edge_update(Parser& p) {
  QD_TRY(expect_keyword(p, Keyword::Update, "UPDATE"));
  stmt::UpdateEdge out;
  QD_ASSIGN_OR_RETURN(out.from, parse_slug(p));
  QD_TRY(expect_token(p, TokenKind::Dash, "-", Form::Second));
  QD_TRY(expect_token(p, TokenKind::LBracket, "[", Form::Second));
  QD_TRY(expect_token(p, TokenKind::Colon, ":", Form::Second));
  QD_ASSIGN_OR_RETURN(out.edge_type, parse_edge_type(p));
  json::Object conditions;
  if (peek_token(p).is(TokenKind::LBrace)) {
    QD_ASSIGN_OR_RETURN(conditions, read_attribute_map(p, MapRules{Form::Second, MapEnd::BraceSecond}));
  }
  QD_TRY(expect_token(p, TokenKind::RBracket, "]", Form::Second));
  QD_TRY(expect_token(p, TokenKind::Arrow, "->", Form::Second));
  QD_ASSIGN_OR_RETURN(out.to, parse_slug(p));
  QD_ASSIGN_OR_RETURN(out.sets, parse_edge_sets(p));
  if (accept_keyword(p, Keyword::Where)) {
    do {
      QD_ASSIGN_OR_RETURN(std::string name, parse_attribute_name(p));
      QD_ASSIGN_OR_RETURN(json::Value value, parse_assigned_value(p));
      conditions.insert_or_assign(std::move(name), std::move(value));
    } while (accept_keyword(p, Keyword::And));
  }
  if (!conditions.empty()) out.props = std::move(conditions);
  return out;
}

ParseResult<stmt::MatchInsert> parse_match_insert(Parser& p) {
  QD_TRY(expect_keyword(p, Keyword::Match, "MATCH"));
  QD_ASSIGN_OR_RETURN(StatementNode source, read_node_pattern(p));
  if (!source.variable)
    return ExpectedError{"named node like (p:people) in MATCH source", optional_label_debug(source.label)};
  stmt::MatchInsert out;
  if (source.label) out.steps.push_back(query::Step::Collection{seahash(*source.label)});
  // The source's properties select too, before the WHERE conditions.
  for (auto& [key, value] : source.properties)
    out.steps.push_back(query::Step::WhereEq{std::move(key), std::move(value)});
  if (accept_keyword(p, Keyword::Where)) {
    do {
      QD_ASSIGN_OR_RETURN(MatchCond c, parse_match_condition(p));
      out.steps.push_back(match_step(std::move(c)));
    } while (accept_keyword(p, Keyword::And));
  }
  QD_TRY(expect_keyword(p, Keyword::Insert, "INSERT"));
  QD_TRY(read_node_pattern(p));  // the source again, read and not used
  QD_TRY(expect_token(p, TokenKind::Dash, "-", Form::Second));
  QD_TRY(expect_lbracket(p));
  accept(p, TokenKind::Colon);
  QD_ASSIGN_OR_RETURN(out.edge_type, parse_edge_type(p));
  if (peek_token(p).is(TokenKind::LBrace)) {
    QD_ASSIGN_OR_RETURN(json::Object map, read_attribute_map(p, MapRules{Form::First, MapEnd::Name}));
    out.props = map_text(map);
  }
  QD_TRY(expect_rbracket(p));
  accept(p, TokenKind::Arrow);
  QD_ASSIGN_OR_RETURN(StatementNode target, read_node_pattern(p));
  QD_ASSIGN_OR_RETURN(out.target, target_slug(target));
  return out;
}

}  // namespace quendal::sql
