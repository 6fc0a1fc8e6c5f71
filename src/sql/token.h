// SQL tokens and keywords, and their debug texts. Every SQL text (queries,
// prepared queries, statements, SHOW commands) is cut into a list of Token
// by `tokenize` (sql/lexer.h); the parsers walk that list and never look at
// characters again. The debug text of a token is what a parse error shows
// as the token it met ("expected FROM, got `Ident(\"x\")`").
#pragma once

#include "common/debug_text.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quendal::sql {

// The 35 token kinds, in the order of their tag values.
enum class TokenKind : uint8_t {
  Kw,
  Ident,
  Str,
  Num,
  Star,
  Comma,
  Eq,
  Neq,
  Gt,
  Lt,
  Gte,
  Lte,
  LParen,
  RParen,
  LBrace,
  RBrace,
  Arrow,
  LongArrow,
  BackArrow,
  Colon,
  LBracket,
  RBracket,
  Dot,
  DotDot,
  Dash,
  Plus,
  Slash,
  Concat,
  VecCosineOp,
  VecL2Op,
  VecDotOp,
  VecL1Op,
  ArrayContains,
  Param,
  Eof,
};

// The 73 keywords, in id order. The lexer recognises each SQL word in any
// letter case; the enumerator names are the debug names.
enum class Keyword : uint8_t {
  Select,
  From,
  Where,
  And,
  Order,
  By,
  Asc,
  Desc,
  Limit,
  Offset,
  All,
  Between,
  In,
  Like,
  ILike,
  Null,
  True,
  False,
  Insert,
  Into,
  Values,
  Delete,
  Update,
  Set,
  Match,
  Return,
  Union,
  Create,
  Table,
  Index,
  On,
  Using,
  Primary,
  Key,
  With,
  VectorNear,
  Not,
  Or,
  Is,
  As,
  Count,
  Sum,
  Avg,
  Min,
  Max,
  Distinct,
  Group,
  Having,
  Show,
  Drop,
  If,
  Exists,
  Alter,
  Column,
  Rename,
  To,
  Add,
  Default,
  Reindex,
  Case,
  When,
  Then,
  Else,
  End,
  Explain,
  Analyze,
  Any,
  None_,
  Single,
  Begin,
  Commit,
  Rollback,
  Compact,
};

inline constexpr int kKeywordCount = 73;

// One token. Only the member that belongs to the kind is meaningful:
// `keyword` for Kw, `text` for Ident and Str (owned, case kept), `number`
// for Num (finite or infinite, never NaN), `param` for Param (n >= 1). A
// keyword the lexer read also keeps its word as written in `text`, for the
// one place a keyword is a name with its case (an edge type, `[:IN]`);
// equality ignores it.
struct Token {
  TokenKind kind = TokenKind::Eof;
  Keyword keyword = Keyword::Select;
  double number = 0;
  uint64_t param = 0;
  std::string text;

  static Token of(TokenKind kind) { return Token{kind, Keyword::Select, 0, 0, {}}; }
  static Token kw(Keyword k) { return Token{TokenKind::Kw, k, 0, 0, {}}; }
  static Token kw_as_written(Keyword k, std::string word) {
    return Token{TokenKind::Kw, k, 0, 0, std::move(word)};
  }
  static Token ident(std::string text) {
    return Token{TokenKind::Ident, Keyword::Select, 0, 0, std::move(text)};
  }
  static Token str(std::string text) {
    return Token{TokenKind::Str, Keyword::Select, 0, 0, std::move(text)};
  }
  static Token num(double v) { return Token{TokenKind::Num, Keyword::Select, v, 0, {}}; }
  static Token param_of(uint64_t n) { return Token{TokenKind::Param, Keyword::Select, 0, n, {}}; }

  bool is(TokenKind k) const { return kind == k; }
  bool is_keyword(Keyword k) const { return kind == TokenKind::Kw && keyword == k; }
};

// Structural equality (kind and the member of that kind), for tests and
// for comparing token lists.
bool operator==(const Token& a, const Token& b);

// "Kw", "Ident", ..., "Eof".
const char* token_kind_name(TokenKind kind);
// The SQL word ("SELECT", "VECTOR_NEAR").
const char* keyword_sql_word(Keyword k);
// The debug name ("Select", "ILike", "VectorNear", "None_").
const char* keyword_debug_name(Keyword k);
// The lower-case text ("select", "vector_near", "none"), which stands for
// the keyword where the grammar reads a name.
const char* keyword_text(Keyword k);
// The keyword whose SQL word is `upper` (already upper-cased), if any.
bool lookup_keyword(std::string_view upper, Keyword* out);

// Kw(From), Ident("users"), Str("it"), Num(1.0), Param(2), Comma, Eof.
std::string token_debug_text(const Token& token);

using quendal::text_debug_form;  // common/debug_text.h

// The shortest decimal digits that read back as `value`: positional with at
// least one fraction digit (1.0, 0.5, -0.0) for magnitudes in [1e-4, 1e16),
// otherwise exponent form (1e16, 2.5e-5); inf, -inf and NaN spelt so.
std::string double_debug_form(double value);

// The shortest digits that read back as `value`, never in exponent form and
// without a needless fraction: -1, -2.5, 1e300 written out in full; inf,
// -inf and NaN spelt so.
std::string double_plain_form(double value);

}  // namespace quendal::sql
