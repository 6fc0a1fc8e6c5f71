// The door of the query path: `parse_query` lexes a query text, refuses
// bracket nesting deeper than 256 levels before any parsing, and hands the
// tokens to the SELECT front end. `prepare` applies the same nesting check
// to the tokens it keeps, and `explain_plan` shows the plan a text would
// run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "query/plan/explain.h"
#include "sql/parse_error.h"
#include "sql/select_query.h"
#include "sql/token.h"

namespace quendal::sql {

// The deepest nesting of "(" and "[" together that a query may have.
inline constexpr int kMaxBracketNesting = 256;

// One pass over the tokens: "(" and "[" add a level, ")" and "]" take one
// away but never below zero; braces do not count. More than 256 levels is
// an InvalidValue error.
ParseStatus check_bracket_nesting(const std::vector<Token>& tokens);

// The query of `text` with $1, $2, ... bound to `params`.
ParseResult<SelectQuery> parse_query(std::string_view text, std::vector<json::Value> params);

// The EXPLAIN rows of the plan of `text` (no parameters: a $n is out of
// range), one per step, described with what `catalog` knows of the
// database.
// The label of the first node pattern after the whole word MATCH (any
// ASCII case): the text after the first "(" up to white space, ")", ",",
// "-" or "{", and after its first ":" when it has one. None when there is
// no such word, no "(" after it, or the label is empty. Never fails.
std::optional<std::string> find_match_source(std::string_view text);

// The EXPLAIN rows of a parsed query: one per step of a step plan, one
// summary row for each graph form.
std::vector<json::Value> explain_form(const SelectQuery& q, const query::ExplainCatalog& catalog);

ParseResult<std::vector<json::Value>> explain_plan(const query::ExplainCatalog& catalog,
                                                   std::string_view text);

}  // namespace quendal::sql
