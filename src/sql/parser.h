// The token cursor every SQL parser reads through: the token list of one
// text, the values bound to its $1, $2, ... parameters, the position of the
// current token, and the nesting budget of the expression parsers.
// A parser owns the lists it is given, or borrows them: a prepared query
// is parsed from its kept tokens on every run, and a copy of the list
// (a string per name) would cost about as much as the parse itself.
//
// The list always ends in Eof and the cursor never moves past it, so a
// reader can look at the current token without a bounds check and every
// loop over tokens ends.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/json_value.h"
#include "sql/parse_error.h"
#include "sql/token.h"

namespace quendal::sql {

// The deepest nesting of parenthesised or negated conditions and of score
// expression operators that one parse accepts. Every recursive walk over a
// parsed condition or score tree is bounded by it.
inline constexpr int kMaxExpressionNesting = 256;

// Where a parameter's value goes: `MatchValue` is the right side of a MATCH
// predicate (a WHERE comparison or a pattern map entry), copied there as it
// is with only its type looked at; `Other` is any other use.
enum class ParamSite : uint8_t { Other, MatchValue };

// One read of a bound value, in parse order: a prepared MATCH query uses
// the list to learn whether its parameters only fill predicate values
// (sql/match_template.h).
struct ParamUse {
  uint64_t n = 0;  // the $n read
  ParamSite site = ParamSite::Other;
};

struct Parser {
  // Takes both lists. A token list that does not end in Eof gets one, so
  // the cursor invariant holds for any caller.
  Parser(std::vector<Token> tokens, std::vector<json::Value> params);
  // Borrows both lists, which must outlive the parser.
  // Requires: `tokens` ends in Eof (as tokenize gives it).
  Parser(std::span<const Token> tokens, std::span<const json::Value> params);
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

 private:
  std::vector<Token> owned_tokens_;
  std::vector<json::Value> owned_params_;

 public:
  std::span<const Token> tokens;
  std::span<const json::Value> params;
  size_t pos = 0;    // always below tokens.size()
  int nesting = 0;   // levels of the nesting budget in use
  // When set, `bound_param` appends every read to it, tagged with `site`.
  std::vector<ParamUse>* param_uses = nullptr;
  ParamSite site = ParamSite::Other;
};

// Tags the parameter reads of one clause with `site` until it ends.
class ParamSiteScope {
 public:
  ParamSiteScope(Parser& p, ParamSite site) : p_(p), saved_(p.site) { p.site = site; }
  ~ParamSiteScope() { p_.site = saved_; }
  ParamSiteScope(const ParamSiteScope&) = delete;
  ParamSiteScope& operator=(const ParamSiteScope&) = delete;

 private:
  Parser& p_;
  ParamSite saved_;
};

// The current token, and the one `ahead` places further (Eof past the end).
inline const Token& peek_token(const Parser& p) {
  assert(p.pos < p.tokens.size());  // the cursor invariant
  return p.tokens[p.pos];
}
const Token& peek_token_at(const Parser& p, size_t ahead);

// The current token; the cursor moves one on unless it stands on the final
// Eof. The reference stays valid for the life of the parser.
const Token& advance_token(Parser& p);

// Moves the cursor one back (a reader that looked one token too far).
inline void step_back(Parser& p) {
  if (p.pos > 0) --p.pos;
}

// The error for a token the grammar cannot use here: UnexpectedEof at the
// end of the input, else Expected with the token's debug text.
ParseError unexpected_token(const Token& token, const char* expected);

// Consumes the keyword or fails (without moving) with `expected`.
ParseStatus expect_keyword(Parser& p, Keyword keyword, const char* expected);
// Consume "(", ")", "[", "]", "." or "," or fail naming that symbol.
ParseStatus expect_lparen(Parser& p);
ParseStatus expect_rparen(Parser& p);
ParseStatus expect_lbracket(Parser& p);
ParseStatus expect_rbracket(Parser& p);
ParseStatus expect_dot(Parser& p);
ParseStatus expect_comma(Parser& p);

// Consumes the current token when it is of `kind`.
bool accept(Parser& p, TokenKind kind);
bool accept_keyword(Parser& p, Keyword keyword);

// The value bound to $n: ParamOutOfRange unless 1 <= n <= the number of
// bound values. The read goes to `p.param_uses` when that is set.
ParseResult<const json::Value*> bound_param(const Parser& p, uint64_t n);

// Nesting budget: `enter_nesting` takes one level and fails once more than
// kMaxExpressionNesting are in use; `leave_nesting` gives levels back when
// the construct that took them is finished.
ParseStatus enter_nesting(Parser& p);
inline void leave_nesting(Parser& p, int levels = 1) { p.nesting -= levels; }

}  // namespace quendal::sql
