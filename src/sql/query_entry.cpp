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

}  // namespace quendal::sql
