// Cursor operations of the SQL parsers; see parser.h.
#include "sql/parser.h"

#include <cassert>

namespace quendal::sql {

// Holds the cursor primitives that the grammar readers build on. A Parser either owns its tokens
// and parameters or borrows them, and both kinds are read through the same two spans. The token
// list ends in Eof and the position never passes that last token, so peeking and advancing need no
// end test in the callers. The expect functions turn a mismatch into an error, the accept
// functions into false, and both leave the cursor in place.
Parser::Parser(std::vector<Token> tokens_in, std::vector<json::Value> params_in)
    : owned_tokens_(std::move(tokens_in)), owned_params_(std::move(params_in)) {
  if (owned_tokens_.empty() || !owned_tokens_.back().is(TokenKind::Eof))
    owned_tokens_.push_back(Token::of(TokenKind::Eof));
  // The spans are set after the Eof is appended, since push_back may move the buffer and leave an
  // earlier span dangling.
  tokens = owned_tokens_;
  params = owned_params_;
}

// Copies nothing and adds no Eof: the caller's arrays must outlive the parser, and the token list
// must already end in Eof.
Parser::Parser(std::span<const Token> tokens_in, std::span<const json::Value> params_in)
    : tokens(tokens_in), params(params_in) {
  assert(!tokens.empty() && tokens.back().is(TokenKind::Eof));  // the cursor invariant
}

const Token& peek_token_at(const Parser& p, size_t ahead) {
  // Cannot wrap, as the list holds at least the Eof. Looking too far gives that Eof: with 3
  // tokens, pos 1 and ahead 5, index 6 is cut to 2.
  size_t last = p.tokens.size() - 1;
  size_t k = p.pos + ahead;
  return p.tokens[k < last ? k : last];
}

const Token& advance_token(Parser& p) {
  assert(p.pos < p.tokens.size());  // the cursor invariant
  const Token& t = p.tokens[p.pos];
  // At the last token the position stays, so further calls return Eof again.
  if (p.pos + 1 < p.tokens.size()) ++p.pos;
  return t;
}

ParseError unexpected_token(const Token& token, const char* expected) {
  // Eof gets its own error, so the user reads of an unexpected end and not of an odd token.
  if (token.is(TokenKind::Eof)) return UnexpectedEofError{expected};
  return ExpectedError{expected, token_debug_text(token)};
}

ParseStatus expect_keyword(Parser& p, Keyword keyword, const char* expected) {
  const Token& t = peek_token(p);
  if (t.is_keyword(keyword)) {
    advance_token(p);
    return {};
  }
  return unexpected_token(t, expected);
}

namespace {

ParseStatus expect_kind(Parser& p, TokenKind kind, const char* symbol) {
  const Token& t = peek_token(p);
  if (t.is(kind)) {
    advance_token(p);
    return {};
  }
  return unexpected_token(t, symbol);
}

}  // namespace

ParseStatus expect_lparen(Parser& p) { return expect_kind(p, TokenKind::LParen, "("); }
ParseStatus expect_rparen(Parser& p) { return expect_kind(p, TokenKind::RParen, ")"); }
ParseStatus expect_lbracket(Parser& p) { return expect_kind(p, TokenKind::LBracket, "["); }
ParseStatus expect_rbracket(Parser& p) { return expect_kind(p, TokenKind::RBracket, "]"); }
ParseStatus expect_dot(Parser& p) { return expect_kind(p, TokenKind::Dot, "."); }
ParseStatus expect_comma(Parser& p) { return expect_kind(p, TokenKind::Comma, ","); }

bool accept(Parser& p, TokenKind kind) {
  if (!peek_token(p).is(kind)) return false;
  advance_token(p);
  return true;
}

bool accept_keyword(Parser& p, Keyword keyword) {
  if (!peek_token(p).is_keyword(keyword)) return false;
  advance_token(p);
  return true;
}

ParseResult<const json::Value*> bound_param(const Parser& p, uint64_t n) {
  // n is compared as it is: forming n - 1 would wrap for n = 0.
  uint64_t count = p.params.size();
  if (n == 0 || n > count) return ParamOutOfRangeError{n, count};
  // Only reads that succeed are recorded, with the current site. MatchTemplate::make matches these
  // records against the markers it finds, so a read that went around this function would escape
  // its count.
  if (p.param_uses) p.param_uses->push_back(ParamUse{n, p.site});
  return &p.params[n - 1];
}

ParseStatus enter_nesting(Parser& p) {
  // Tested before the count goes up, so a refused entry leaves it unchanged. The message spells
  // out the limit as fixed text and has to change together with the constant.
  if (p.nesting >= kMaxExpressionNesting) {
    return InvalidValueError{"expression nesting too deep (> 256 levels)"};
  }
  ++p.nesting;
  return {};
}

}  // namespace quendal::sql
