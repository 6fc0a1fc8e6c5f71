// Query text entry; see query_entry.h.
#include "sql/query_entry.h"

#include "sql/lexer.h"
#include "sql/select_parser.h"

namespace quendal::sql {

ParseStatus check_bracket_nesting(const std::vector<Token>& tokens) {
  // The two bracket kinds share one counter and are not matched against
  // each other; unbalanced brackets are the parser's concern.
  int depth = 0;
  int deepest = 0;
  for (const Token& t : tokens) {
    if (t.is(TokenKind::LParen) || t.is(TokenKind::LBracket)) {
      ++depth;
      if (depth > deepest) deepest = depth;
    } else if ((t.is(TokenKind::RParen) || t.is(TokenKind::RBracket)) && depth > 0) {
      --depth;
    }
  }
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

ParseResult<std::vector<json::Value>> explain_plan(const query::ExplainCatalog& catalog,
                                                   std::string_view text) {
  QD_ASSIGN_OR_RETURN(SelectQuery q, parse_query(text, {}));
  return query::explain_steps(std::get<PipelineQuery>(q).plan, catalog);
}

}  // namespace quendal::sql
