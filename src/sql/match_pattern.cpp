// Node patterns and hop chains; see match_pattern.h.
#include "sql/match_pattern.h"

#include "common/hash.h"
#include "sql/literals.h"

namespace quendal::sql {

using query::MatchValue;
using query::MatchWhere;
using query::PatternHop;

namespace {

// "{" key ":" literal [","] ... "}". A node map reports a missing ":" at
// the end of the input as such; an edge map names the Eof token.
ParseStatus read_map(Parser& p, std::vector<std::pair<std::string, json::Value>>& out, bool edge_map) {
  advance_token(p);  // {
  for (;;) {
    const Token& t = peek_token(p);
    // The closing brace is tested before each key, which allows both {} and a comma before the
    // brace. The comma after an entry is optional as well, so {a: 1 b: 2} reads as two entries.
    if (accept(p, TokenKind::RBrace)) return {};
    if (t.is(TokenKind::Eof)) return UnexpectedEofError{"}"};
    QD_ASSIGN_OR_RETURN(std::string key, parse_identifier(p));
    const Token& colon = peek_token(p);
    if (!colon.is(TokenKind::Colon)) {
      if (colon.is(TokenKind::Eof) && !edge_map) return UnexpectedEofError{":"};
      return ExpectedError{":", token_debug_text(colon)};
    }
    advance_token(p);
    // The scope has to be open before the value is parsed, so that a parameter in value position
    // is read under ParamSite::MatchValue. It closes at the end of each round.
    ParamSiteScope site(p, ParamSite::MatchValue);
    QD_ASSIGN_OR_RETURN(json::Value value, parse_literal_value(p));
    out.emplace_back(std::move(key), std::move(value));
    accept(p, TokenKind::Comma);
  }
}

bool is_number_token(const Token& t) { return t.is(TokenKind::Num) || t.is(TokenKind::Param); }

// Clamps the number to the range of uint32_t instead of letting it wrap, so a huge bound is still
// huge when check_hop_range sees it and is rejected there.
ParseResult<uint32_t> read_bound(Parser& p) {
  QD_ASSIGN_OR_RETURN(double d, parse_number(p));
  return saturating_u32(d);
}

// One edge as written, before it is merged with its target node into a PatternHop. The defaults
// describe a plain --> edge: one hop, directed forward, no variable, and type_hash 0 for no type.
struct EdgePart {
  std::optional<std::string> var;
  uint64_t type_hash = 0;
  uint32_t min_hops = 1;
  uint32_t max_hops = 1;
  std::vector<std::pair<std::string, json::Value>> properties;
  bool has_map = false;
  bool backward = false;
  bool undirected = false;
};

// Inside [ ... ]: [var][:type][*range][{map}] and then ].
ParseStatus read_bracket_body(Parser& p, EdgePart& e) {
  if (peek_token(p).is(TokenKind::Ident)) e.var = advance_token(p).text;
  if (accept(p, TokenKind::Colon)) {
    QD_ASSIGN_OR_RETURN(std::string type, parse_edge_type(p));
    e.type_hash = seahash(type);
  }
  if (accept(p, TokenKind::Star)) {
    QD_ASSIGN_OR_RETURN(auto range, parse_star_range(p));
    e.min_hops = range.first;
    e.max_hops = range.second;
  }
  if (peek_token(p).is(TokenKind::LBrace)) {
    // Set even for an empty map, so -[{}]-> still gets a generated edge name in
    // parse_edge_pattern, though it adds no predicate.
    e.has_map = true;
    QD_TRY(read_map(p, e.properties, true));
  }
  if (!accept(p, TokenKind::RBracket)) return ExpectedError{"]", token_debug_text(peek_token(p))};
  return {};
}

// The closing token settles the direction. After <-[ only - is accepted; after -[ an arrow keeps
// the hop directed and - makes it undirected.
ParseStatus close_bracket_form(Parser& p, EdgePart& e) {
  const Token& t = peek_token(p);
  if (e.backward) {
    if (!t.is(TokenKind::Dash)) {
      return ExpectedError{"-", token_debug_text(t) + " (expected `-` to close backward `<-[…]-` hop)"};
    }
  } else if (t.is(TokenKind::Dash)) {
    e.undirected = true;
  } else if (!t.is(TokenKind::Arrow)) {
    return ExpectedError{"-> or -", token_debug_text(t) +
                                        " (expected `->` for a directed hop or `-` for an "
                                        "undirected `-[…]-` hop)"};
  }
  advance_token(p);
  return {};
}

// The edge part of one hop, from its opening - or <- to its closing token.
ParseResult<EdgePart> read_edge(Parser& p) {
  EdgePart e;
  // The caller has already checked that this token is - or <-, so one comparison is enough to tell
  // the two apart.
  e.backward = advance_token(p).is(TokenKind::BackArrow);
  const Token& t = peek_token(p);
  if (t.is(TokenKind::LBracket)) {
    advance_token(p);
    QD_TRY(read_bracket_body(p, e));
    QD_TRY(close_bracket_form(p, e));
    return e;
  }
  // The short forms carry no details, so the defaults of EdgePart stand. An undirected hop has no
  // short form: after an opening -, a second - is rejected and brackets are needed.
  if (!e.backward && t.is(TokenKind::Arrow)) {
    advance_token(p);
    return e;
  }
  if (e.backward && t.is(TokenKind::Dash)) {
    advance_token(p);
    return e;
  }
  if (e.backward) return ExpectedError{"[ or `-` to close `<--`", token_debug_text(t)};
  return ExpectedError{"[ or `->` to close `-->`", token_debug_text(t)};
}

}  // namespace

ParseStatus check_hop_range(uint32_t min_hops, uint32_t max_hops) {
  // The depth limit is tested before the order, so a range that breaks both rules reports the
  // depth. A minimum of 0 passes. The number in the message is plain text and does not follow
  // kMaxHopDepth by itself.
  if (min_hops > query::kMaxHopDepth || max_hops > query::kMaxHopDepth) {
    return InvalidValueError{"graph hop depth exceeds the maximum (100000)"};
  }
  if (max_hops < min_hops) {
    return InvalidValueError{"graph hop range invalid: min " + std::to_string(min_hops) + " > max " +
                             std::to_string(max_hops)};
  }
  return {};
}

ParseResult<std::pair<uint32_t, uint32_t>> parse_star_range(Parser& p) {
  uint32_t lo = 1, hi = 1;
  // With *..5 the lower bound stays 1, giving 1 to 5; *3 gives 3 to 3, and *2..4 gives 2 to 4.
  // Once the dots are read, a number must follow them.
  if (accept(p, TokenKind::DotDot)) {
    QD_ASSIGN_OR_RETURN(hi, read_bound(p));
  } else if (is_number_token(peek_token(p))) {
    QD_ASSIGN_OR_RETURN(lo, read_bound(p));
    hi = lo;
    if (accept(p, TokenKind::DotDot)) {
      QD_ASSIGN_OR_RETURN(hi, read_bound(p));
    }
  }
  QD_TRY(check_hop_range(lo, hi));
  return std::pair{lo, hi};
}

ParseResult<std::pair<uint32_t, uint32_t>> parse_hop_range(Parser& p) {
  advance_token(p);  // {
  uint32_t lo = 1;
  if (is_number_token(peek_token(p))) {
    QD_ASSIGN_OR_RETURN(lo, read_bound(p));
  }
  // Without a comma the range is exact, so {3} means 3 to 3. A comma opens the upper end up to
  // kMaxHopDepth unless a number closes it: {2,} runs from 2 to the limit, {2,5} from 2 to 5, and
  // {,4} from 1 to 4.
  uint32_t hi = lo;
  if (accept(p, TokenKind::Comma)) {
    hi = query::kMaxHopDepth;
    if (is_number_token(peek_token(p))) {
      QD_ASSIGN_OR_RETURN(hi, read_bound(p));
    }
  }
  if (!accept(p, TokenKind::RBrace)) return ExpectedError{"}", token_debug_text(peek_token(p))};
  QD_TRY(check_hop_range(lo, hi));
  return std::pair{lo, hi};
}

ParseResult<NodePattern> parse_property_map(Parser& p) {
  NodePattern node;
  QD_TRY(expect_lparen(p));
  if (accept(p, TokenKind::RParen)) return node;
  const Token& t = peek_token(p);
  // A parameter must be bound to a string and then fills the whole node: ")" has to follow, so no
  // label or map can be added to it.
  if (t.is(TokenKind::Param)) {
    QD_ASSIGN_OR_RETURN(const json::Value* v, bound_param(p, t.param));
    if (!v->is_string()) return ParamTypeError{t.param, "string"};
    advance_token(p);
    node.variable = v->as_string();
    QD_TRY(expect_rparen(p));
    return node;
  }
  // An identifier and a quoted string end up in the same field, so a reader of the NodePattern
  // cannot tell (a) from ('a').
  if (t.is(TokenKind::Ident) || t.is(TokenKind::Str)) node.variable = advance_token(p).text;
  if (accept(p, TokenKind::Colon)) {
    QD_ASSIGN_OR_RETURN(node.label, parse_identifier(p));
  }
  if (peek_token(p).is(TokenKind::LBrace)) QD_TRY(read_map(p, node.properties, false));
  QD_TRY(expect_rparen(p));
  return node;
}

// Turns each map entry into an equality predicate on var, in written order. The list is taken by
// value so that its keys and values can be moved out.
void append_map_predicates(std::vector<MatchWhere>& out, const std::string& var,
                           std::vector<std::pair<std::string, json::Value>> properties) {
  for (auto& [key, value] : properties) {
    out.push_back(MatchWhere{var, std::move(key), query::CmpOp::Eq,
                             MatchValue{MatchValue::Lit{std::move(value)}}});
  }
}

ParseResult<HopChain> parse_edge_pattern(Parser& p) {
  HopChain chain;
  while (peek_token(p).is(TokenKind::Dash) || peek_token(p).is(TokenKind::BackArrow)) {
    QD_ASSIGN_OR_RETURN(EdgePart edge, read_edge(p));
    // A brace after the closed edge is a hop range, while one inside the brackets is a property
    // map. This range replaces one given with a star: -[:T*2]->{3,4}(b) ends with 3 to 4 hops.
    if (peek_token(p).is(TokenKind::LBrace)) {
      QD_ASSIGN_OR_RETURN(auto range, parse_hop_range(p));
      edge.min_hops = range.first;
      edge.max_hops = range.second;
    }
    QD_ASSIGN_OR_RETURN(NodePattern target, parse_property_map(p));
    // The count of hops read so far numbers the generated names, so an unnamed target of the first
    // hop is __anon_hop0. Numbering starts again at 0 on each call.
    std::string index = std::to_string(chain.hops.size());
    PatternHop hop;
    hop.target_var = target.variable ? std::move(*target.variable) : "__anon_hop" + index;
    hop.label = std::move(target.label);
    hop.type_hash = edge.type_hash;
    hop.min_hops = edge.min_hops;
    hop.max_hops = edge.max_hops;
    hop.backward = edge.backward;
    hop.undirected = edge.undirected;
    hop.edge_var = std::move(edge.var);
    // Predicates address an edge by name, so an edge with a map but no variable needs a generated
    // one. An edge with neither stays unnamed.
    if (edge.has_map && !hop.edge_var) hop.edge_var = "__anon_edge" + index;
    // Target predicates go in before edge predicates, and both read their names from hop, which is
    // why hop is moved into the chain only afterwards.
    append_map_predicates(chain.predicates, hop.target_var, std::move(target.properties));
    if (edge.has_map) append_map_predicates(chain.predicates, *hop.edge_var, std::move(edge.properties));
    chain.hops.push_back(std::move(hop));
  }
  return chain;
}

}  // namespace quendal::sql
