// The statement entry; see statement_parser.h.
#include "sql/statement_parser.h"

#include <optional>
#include <string>

#include "common/utf8.h"
#include "common/unicode.h"
#include "sql/ddl_parser.h"
#include "sql/edge_statements.h"
#include "sql/lexer.h"
#include "sql/literals.h"
#include "sql/parser.h"
#include "sql/query_entry.h"
#include "sql/row_statements.h"

namespace quendal::sql {

namespace {

// Turns the text of one non-query statement into a Statement by two routes. The view statements
// are recognised first, on the raw words, so that a view can keep its query as written. The rest
// is tokenized, checked for bracket nesting and handed to dispatch, which chooses a reader by the
// leading keyword. The readers share one Parser cursor but differ in who consumes that keyword, so
// a new one must agree on this with its caller. parse_statement finally demands that no token is
// left over.
constexpr const char* kStatementWords =
    "INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, REINDEX, COMPACT, SET, BEGIN, COMMIT, or ROLLBACK";

// ---- The view statements, on the raw words

// The text less white space at both ends and trailing ';'.
std::string_view statement_text(std::string_view text) {
  std::string_view t = unicode::trim(text);
  while (!t.empty() && t.back() == ';') t.remove_suffix(1);
  // Stripping the semicolons can lay bare more white space: "REFRESH VIEW v ;" becomes "REFRESH
  // VIEW v " and needs this second trim.
  return unicode::trim(t);
}

// The view statements look at their first four words at most.
constexpr size_t kViewWords = 4;

// The first kViewWords words of the text, split at runs of Unicode white
// space.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = 0;
  bool in_word = false;
  for (size_t i = 0; i < text.size() && words.size() < kViewWords;) {
    Utf8Char c = decode_utf8(text, i);
    const bool space = c.valid && unicode::is_white_space(c.code);
    if (space && in_word) words.push_back(text.substr(start, i - start));
    if (!space && !in_word) start = i;
    in_word = !space;
    i += c.length;
  }
  // The loop pushes a word only when white space follows it, so one that runs to the end of the
  // text is added here: in "REFRESH VIEW v" that is v.
  if (in_word && words.size() < kViewWords) words.push_back(text.substr(start));
  return words;
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The first occurrence of `word` at or after `from` that no ASCII letter or
// digit touches on either side.
size_t find_whole_word(std::string_view text, std::string_view word, size_t from) {
  // A hit inside a longer word is skipped and the search resumes behind it. Looking for "as" in
  // "alias as" finds 3 first, rejects it for the i before it, and returns 6. The comparison is
  // exact in case, so the caller passes lowered text.
  for (size_t at = text.find(word, from); at != std::string_view::npos; at = text.find(word, at + word.size())) {
    const bool before = at > 0 && is_ascii_alnum(text[at - 1]);
    const size_t end = at + word.size();
    const bool after = end < text.size() && is_ascii_alnum(text[end]);
    if (!before && !after) return at;
  }
  return std::string_view::npos;
}

// Changes only A to Z, one byte for one byte, so an offset found in the copy is valid in the
// original as well; create_view depends on this.
std::string ascii_lowercase_copy(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// CREATE MATERIALIZED VIEW name [... AUTOINDEX ...] AS query.
std::optional<Statement> create_view(std::string_view text, const std::vector<std::string_view>& words) {
  // Here and below, nullopt is not an error but "no view statement": parse_statement then goes on
  // with the token route, so a CREATE that lacks AS or its query is left to parse_create.
  if (words.size() < 4 || !equals_ignore_ascii_case(words[0], "CREATE") ||
      !equals_ignore_ascii_case(words[1], "MATERIALIZED") || !equals_ignore_ascii_case(words[2], "VIEW"))
    return std::nullopt;
  const std::string lower = ascii_lowercase_copy(text);
  const size_t view = find_whole_word(lower, "view", 0);
  if (view == std::string::npos) return std::nullopt;
  const size_t e = view + 4;
  const size_t a = find_whole_word(lower, "as", e);
  if (a == std::string::npos) return std::nullopt;
  // The offsets come from the lowered copy but the cut is made in the original, which keeps the
  // query's case. In "CREATE MATERIALIZED VIEW v AS SELECT 1" view is 20, e is 24 and a is 27, so
  // the query is the trimmed text from 29 on.
  std::string_view query = unicode::trim(text.substr(a + 2));
  if (query.empty()) return std::nullopt;
  const bool autoindex = std::string_view(lower).substr(e, a - e).find("autoindex") != std::string_view::npos;
  return Statement{stmt::CreateMaterializedView{std::string(words[3]), std::string(query), autoindex}};
}

// REFRESH [MATERIALIZED] VIEW name; words after the name are ignored.
std::optional<Statement> refresh_view(const std::vector<std::string_view>& words) {
  if (words.empty() || !equals_ignore_ascii_case(words[0], "REFRESH")) return std::nullopt;
  // Index of the VIEW word: 2 after MATERIALIZED, otherwise 1. The name follows it, at index 3 at
  // the latest, so the four words of split_words are enough.
  const size_t view = words.size() > 1 && equals_ignore_ascii_case(words[1], "MATERIALIZED") ? 2 : 1;
  if (words.size() <= view + 1 || !equals_ignore_ascii_case(words[view], "VIEW")) return std::nullopt;
  // A semicolon can still cling to the name when ignored words follow: "REFRESH VIEW v; x" has
  // "v;" as its third word.
  std::string_view name = words[view + 1];
  while (!name.empty() && name.back() == ';') name.remove_suffix(1);
  return Statement{stmt::RefreshMaterializedView{std::string(name)}};
}

// ---- The small statements, on tokens

// [IF EXISTS] after DROP TABLE or DROP INDEX.
ParseResult<bool> parse_if_exists(Parser& p) {
  if (!accept_keyword(p, Keyword::If)) return false;
  const Token& t = peek_token(p);
  if (!t.is_keyword(Keyword::Exists)) return ExpectedError{"EXISTS", token_debug_text(t)};
  advance_token(p);
  return true;
}

// The kind word of DROP INDEX, matched in ASCII upper case.
ParseResult<IndexKind> parse_drop_index_kind(Parser& p) {
  QD_ASSIGN_OR_RETURN(std::string word, parse_identifier(p));
  // The loop position doubles as the enum value, so the word table must keep the order of
  // IndexKind: hnsw matches at 6, which is IndexKind::Hnsw.
  std::string upper = ascii_uppercase_copy(word);
  for (int i = 0; i < kIndexKindCount; ++i)
    if (equals_ignore_ascii_case(upper, index_kind_word(static_cast<IndexKind>(i))))
      return static_cast<IndexKind>(i);
  return ExpectedError{"BTREE, HASH, GIN, GIST, BM25, SPATIAL, HNSW, or SEARCH", std::move(upper)};
}

// DROP TABLE [IF EXISTS] t, or DROP INDEX [IF EXISTS] ON t USING kind (f).
ParseResult<Statement> parse_drop(Parser& p) {
  advance_token(p);
  const Token& what = peek_token(p);
  if (what.is_keyword(Keyword::Table)) {
    advance_token(p);
    stmt::DropTable out;
    QD_ASSIGN_OR_RETURN(out.if_exists, parse_if_exists(p));
    QD_ASSIGN_OR_RETURN(out.name, parse_table_name(p));
    return Statement{std::move(out)};
  }
  if (!what.is_keyword(Keyword::Index)) return ExpectedError{"TABLE or INDEX", token_debug_text(what)};
  advance_token(p);
  stmt::DropIndex out;
  QD_ASSIGN_OR_RETURN(out.if_exists, parse_if_exists(p));
  QD_TRY(expect_keyword(p, Keyword::On, "ON"));
  QD_ASSIGN_OR_RETURN(out.table, parse_table_name(p));
  QD_TRY(expect_keyword(p, Keyword::Using, "USING"));
  QD_ASSIGN_OR_RETURN(out.kind, parse_drop_index_kind(p));
  QD_TRY(expect_lparen(p));
  // DropIndex holds a single field, so a list such as (a, b) fails at the closing parenthesis.
  QD_ASSIGN_OR_RETURN(out.field, parse_identifier(p));
  QD_TRY(expect_rparen(p));
  return Statement{std::move(out)};
}

// REINDEX ON t USING kind (f, ...).
ParseResult<Statement> parse_reindex(Parser& p) {
  advance_token(p);
  stmt::Reindex out;
  QD_TRY(expect_keyword(p, Keyword::On, "ON"));
  QD_ASSIGN_OR_RETURN(out.table, parse_table_name(p));
  QD_TRY(expect_keyword(p, Keyword::Using, "USING"));
  QD_ASSIGN_OR_RETURN(out.kind, parse_index_kind(p));
  QD_ASSIGN_OR_RETURN(out.fields, parse_field_list(p));
  return Statement{std::move(out)};
}

// SET WAL_FORMAT | WAL_MODE | WAL_SYNC = value.
ParseResult<Statement> parse_set(Parser& p) {
  advance_token(p);
  QD_ASSIGN_OR_RETURN(std::string key, parse_identifier(p));
  const std::string upper = unicode::to_upper(key);
  // The key is checked before the = sign, so an unknown setting is reported first, and as written.
  // This test also lets the code after the WAL_MODE branch take WAL_SYNC for granted.
  if (upper != "WAL_FORMAT" && upper != "WAL_MODE" && upper != "WAL_SYNC")
    return ExpectedError{"WAL_FORMAT, WAL_MODE, or WAL_SYNC", std::move(key)};
  const Token& eq = peek_token(p);
  if (!eq.is(TokenKind::Eq)) return ExpectedError{"=", token_debug_text(eq)};
  advance_token(p);
  QD_ASSIGN_OR_RETURN(std::string word, parse_identifier(p));
  std::string value = unicode::to_lower(word);
  if (upper == "WAL_FORMAT") {
    if (value == "json" || value == "binary") return Statement{stmt::SetWalFormat{value == "binary"}};
    return ExpectedError{"json or binary", std::move(value)};
  }
  if (upper == "WAL_MODE") {
    if (value == "physical" || value == "logical") return Statement{stmt::SetWalMode{value == "logical"}};
    return ExpectedError{"physical or logical", std::move(value)};
  }
  if (value == "full") return Statement{stmt::SetWalSync{0}};
  if (value == "barrier") return Statement{stmt::SetWalSync{1}};
  if (value == "os") return Statement{stmt::SetWalSync{2}};
  return ExpectedError{"full, barrier, or os", std::move(value)};
}

// BEGIN, COMMIT or ROLLBACK, and one optional TRANSACTION or WORK.
Statement parse_transaction_word(Parser& p, Statement statement) {
  advance_token(p);
  // At most one such word is taken; the second in "BEGIN WORK TRANSACTION" stays unread, and
  // parse_statement rejects it.
  const Token& t = peek_token(p);
  if (t.is(TokenKind::Ident) &&
      (equals_ignore_ascii_case(t.text, "TRANSACTION") || equals_ignore_ascii_case(t.text, "WORK")))
    advance_token(p);
  return statement;
}

// Wraps the specific struct of a reader in a Statement, or passes its error on. T has to be one of
// the alternatives of Statement::Kind.
template <typename T>
ParseResult<Statement> as_statement(ParseResult<T>&& r) {
  if (!r.ok()) return std::move(r).error();
  return Statement{std::move(r).value()};
}

ParseResult<Statement> parse_insert(Parser& p) {
  advance_token(p);
  const Token& t = peek_token(p);
  // The token is only peeked at, so the opening parenthesis, like INTO below, is still there for
  // the reader that is called.
  if (t.is(TokenKind::LParen)) return as_statement(parse_edge_insert(p));
  if (t.is_keyword(Keyword::Into)) return parse_insert_values(p);
  return unexpected_token(t, "INTO or (");
}

ParseResult<Statement> parse_delete(Parser& p) {
  advance_token(p);
  const Token& t = peek_token(p);
  if (t.is(TokenKind::LParen)) return as_statement(parse_edge_delete(p));
  if (t.is_keyword(Keyword::From)) return as_statement(parse_delete_from(p));
  return unexpected_token(t, "FROM or (");
}

ParseResult<Statement> parse_create(Parser& p) {
  advance_token(p);
  if (peek_token(p).is_keyword(Keyword::Index)) return as_statement(parse_create_index(p));
  QD_ASSIGN_OR_RETURN(schema::TableSchema schema, parse_create_table(p));
  // CreateTable holds the name both on its own and inside the schema, so it is copied before the
  // schema is moved from.
  std::string name = schema.collection;
  return Statement{stmt::CreateTable{std::move(name), std::move(schema)}};
}

// The statement that begins at the first token.
ParseResult<Statement> dispatch(Parser& p) {
  const Token& first = peek_token(p);
  if (!first.is(TokenKind::Kw)) return unexpected_token(first, kStatementWords);
  switch (first.keyword) {
    case Keyword::Insert: return parse_insert(p);
    case Keyword::Delete: return parse_delete(p);
    case Keyword::Update:
      // UPDATE stays unread here: the edge form shows only in the token after it, and both readers
      // start at the keyword itself, unlike the one for ALTER.
      if (peek_token_at(p, 1).is(TokenKind::LParen)) return as_statement(parse_edge_update(p));
      return as_statement(parse_update_set(p));
    case Keyword::Match: return as_statement(parse_match_insert(p));
    case Keyword::Create: return parse_create(p);
    case Keyword::Alter:
      advance_token(p);
      return as_statement(parse_alter_table(p));
    case Keyword::Drop: return parse_drop(p);
    case Keyword::Reindex: return parse_reindex(p);
    case Keyword::Begin: return parse_transaction_word(p, Statement{stmt::Begin{}});
    case Keyword::Commit: return parse_transaction_word(p, Statement{stmt::Commit{}});
    case Keyword::Rollback: return parse_transaction_word(p, Statement{stmt::Rollback{}});
    case Keyword::Compact:
      advance_token(p);
      return Statement{stmt::Compact{}};
    case Keyword::Set: return parse_set(p);
    default:  // every other keyword (SELECT, SHOW, EXPLAIN, ...) begins no statement
      return ExpectedError{kStatementWords, token_debug_text(first)};
  }
}

}  // namespace

ParseResult<Statement> parse_statement(std::string_view text, std::vector<json::Value> params) {
  const std::string_view statement = statement_text(text);
  const std::vector<std::string_view> words = split_words(statement);
  if (std::optional<Statement> view = create_view(statement, words)) return std::move(*view);
  if (std::optional<Statement> view = refresh_view(words)) return std::move(*view);

  QD_ASSIGN_OR_RETURN(std::vector<Token> tokens, tokenize(text));
  QD_TRY(check_bracket_nesting(tokens));
  Parser p(std::move(tokens), std::move(params));
  QD_ASSIGN_OR_RETURN(Statement result, dispatch(p));
  // dispatch stops where its statement ends, so leftovers surface here: "COMPACT now" parses as
  // Compact and then fails on now.
  const Token& rest = peek_token(p);
  if (!rest.is(TokenKind::Eof)) return ExpectedError{"end of statement", token_debug_text(rest)};
  return result;
}

}  // namespace quendal::sql
