// The node pattern reader; see node_pattern.h.
#include "sql/node_pattern.h"

#include "sql/literals.h"

namespace quendal::sql {

namespace {

// The name and label: ($n), (name), (name:label) or (:label).
ParseStatus read_name_and_label(Parser& p, NodePattern& node) {
  const Token& t = peek_token(p);
  if (t.is(TokenKind::Param)) {
    // Advancing moves only the cursor, so `t` still refers to the parameter token below.
    advance_token(p);
    QD_ASSIGN_OR_RETURN(const json::Value* v, bound_param(p, t.param));
    if (!v->is_string()) return ParamTypeError{t.param, "string"};
    node.variable = v->as_string();
    // Returns before the label is tried, so ($1:people) fails in the caller, which expects ")" and
    // finds the colon.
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
ParseStatus read_properties(Parser& p, NodePattern& node) {
  advance_token(p);
  while (!accept(p, TokenKind::RBrace)) {
    // Tested before the key is read, so a map cut off between entries reports the missing "}" and
    // not a missing name.
    if (peek_token(p).is(TokenKind::Eof)) return UnexpectedEofError{"}"};
    QD_ASSIGN_OR_RETURN(std::string key, parse_identifier(p));
    const Token& colon = peek_token(p);
    if (!colon.is(TokenKind::Colon)) return unexpected_token(colon, ":");
    advance_token(p);
    QD_ASSIGN_OR_RETURN(json::Value value, parse_literal_value(p));
    node.properties.emplace_back(std::move(key), std::move(value));
    // The result is ignored: {a: 1 b: 2} and {a: 1, b: 2,} both give two entries.
    accept(p, TokenKind::Comma);
  }
  return {};
}

}  // namespace

ParseResult<NodePattern> parse_property_map(Parser& p) {
  QD_TRY(expect_lparen(p));
  NodePattern node;
  if (accept(p, TokenKind::RParen)) return node;
  // Noted before the read moves the cursor past the parameter. It keeps a map from following one:
  // ($1 {a: 1}) stops at the brace with ")" expected.
  const bool param = peek_token(p).is(TokenKind::Param);
  QD_TRY(read_name_and_label(p, node));
  if (!param && peek_token(p).is(TokenKind::LBrace)) QD_TRY(read_properties(p, node));
  QD_TRY(expect_rparen(p));
  return node;
}

}  // namespace quendal::sql
