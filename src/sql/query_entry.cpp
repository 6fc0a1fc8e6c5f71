// Query text entry; see query_entry.h.
#include "sql/query_entry.h"

#include <algorithm>

#include "common/unicode.h"
#include "common/utf8.h"
#include "sql/lexer.h"
#include "sql/select_parser.h"

namespace quendal::sql {

// Turns query text into a SelectQuery and a SelectQuery into EXPLAIN rows. The text is tokenized,
// the whole token list is measured for bracket depth, and only then does parse_select receive it,
// so a query that is too deep fails before the parser runs. explain_plan takes the same route with
// no bound values and then visits the result with ExplainForm, which picks the rows by query form.
// The MATCH label search uses neither lexer nor parser, so it can answer for text that would not
// parse.
ParseStatus check_bracket_nesting(const std::vector<Token>& tokens) {
  // The two bracket kinds share one counter and are not matched against
  // each other; unbalanced brackets are the parser's concern.
  int depth = 0;
  // The peak is kept apart because the running depth falls again: "(()())" ends at 0 with a peak
  // of 2.
  int deepest = 0;
  for (const Token& t : tokens) {
    if (t.is(TokenKind::LParen) || t.is(TokenKind::LBracket)) {
      ++depth;
      if (depth > deepest) deepest = depth;
    } else if ((t.is(TokenKind::RParen) || t.is(TokenKind::RBracket)) && depth > 0) {
      // The floor at zero stops stray closers from offsetting later openers: "))((" peaks at 2,
      // where a negative count would give 0.
      --depth;
    }
  }
  // A peak of exactly 256 passes and 257 fails.
  if (deepest > kMaxBracketNesting) {
    return InvalidValueError{"query nesting too deep (> 256 levels of parentheses/brackets)"};
  }
  return {};
}

ParseResult<SelectQuery> parse_query(std::string_view text, std::vector<json::Value> params) {
  QD_ASSIGN_OR_RETURN(std::vector<Token> tokens, tokenize(text));
  QD_TRY(check_bracket_nesting(tokens));
  return parse_select(std::move(tokens), std::move(params));
}

namespace {

// A step plan gives one row per step; every graph form one summary row.
struct ExplainForm {
  const query::ExplainCatalog& catalog;
  std::vector<json::Value> operator()(const PipelineQuery& q) const {
    return query::explain_steps(q.plan, catalog);
  }
  std::vector<json::Value> operator()(const query::MatchQuery& q) const {
    size_t group_by = q.group_by ? q.group_by->size() : 0;
    return {query::explain_match_row(q.hops.size(), q.items.size(), group_by)};
  }
  std::vector<json::Value> operator()(const MatchUnionQuery& q) const {
    return {query::explain_match_union_row(q.arms.size())};
  }
  std::vector<json::Value> operator()(const query::ShortestPathQuery&) const {
    return {query::explain_shortest_path_row()};
  }
  std::vector<json::Value> operator()(const query::MultiSourceQuery&) const {
    return {query::explain_multi_from_row()};
  }
};

}  // namespace

std::vector<json::Value> explain_form(const SelectQuery& q, const query::ExplainCatalog& catalog) {
  return std::visit(ExplainForm{catalog}, q);
}

ParseResult<std::vector<json::Value>> explain_plan(const query::ExplainCatalog& catalog,
                                                   std::string_view text) {
  QD_ASSIGN_OR_RETURN(SelectQuery q, parse_query(text, {}));
  return std::visit(ExplainForm{catalog}, q);
}

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The byte offset just after the first whole-word "match", any ASCII case.
std::optional<size_t> after_match_word(std::string_view text) {
  // Only ASCII letters are changed, byte for byte, so an offset found in the copy is also valid in
  // the original text.
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (size_t at = lower.find("match"); at != std::string::npos; at = lower.find("match", at + 5)) {
    // In "rematch match" the hit at 2 follows a letter and is skipped; the hit at 8 is a whole
    // word and gives 13.
    bool starts = at == 0 || !is_ascii_alnum(lower[at - 1]);
    bool ends = at + 5 == lower.size() || !is_ascii_alnum(lower[at + 5]);
    if (starts && ends) return at + 5;
  }
  return std::nullopt;
}

// Sets `length` whatever the answer, since the caller's loop steps by it. White space is judged on
// the decoded character, so Unicode spaces end a label too.
bool ends_label(std::string_view text, size_t i, size_t& length) {
  Utf8Char c = decode_utf8(text, i);
  length = c.length;
  if (c.valid && unicode::is_white_space(c.code)) return true;
  return text[i] == ')' || text[i] == ',' || text[i] == '-' || text[i] == '{';
}

}  // namespace

std::optional<std::string> find_match_source(std::string_view text) {
  std::optional<size_t> after = after_match_word(text);
  if (!after) return std::nullopt;
  size_t open = text.find('(', *after);
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(open + 1);
  size_t end = 0;
  // For "MATCH (p:Person {age: 3})" the scan stops at the space at offset 8, the word is
  // "p:Person", and the cut after the colon leaves "Person".
  for (size_t length = 1; end < rest.size() && !ends_label(rest, end, length); end += length) {
  }
  std::string_view word = rest.substr(0, std::min(end, rest.size()));
  if (size_t colon = word.find(':'); colon != std::string_view::npos) word = word.substr(colon + 1);
  if (word.empty()) return std::nullopt;
  return std::string(word);
}

}  // namespace quendal::sql
