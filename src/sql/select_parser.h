// The SELECT front end: decides by a look over the whole token list which
// form a query has, parses the plain form (SELECT over one collection or
// over ALL) and lowers it into its step plan. The graph forms go to their
// own parsers (match_select.h) and keep their records.
#pragma once

#include <span>
#include <vector>

#include "common/json_value.h"
#include "sql/parse_error.h"
#include "sql/select_query.h"
#include "sql/token.h"

namespace quendal::sql {

// The query of `tokens` (ending in Eof) with $1, $2, ... bound to `params`.
// Every token must belong to the query: anything after its last clause is
// an error. No bracket-nesting limit of its own (see parse_query).
ParseResult<SelectQuery> parse_select(std::vector<Token> tokens, std::vector<json::Value> params);
// The same over borrowed lists (a prepared query's kept tokens), copying
// neither. Requires: `tokens` ends in Eof.
ParseResult<SelectQuery> parse_select(std::span<const Token> tokens, std::span<const json::Value> params);

struct ParamUse;
// The same, every read of a bound value appended to `uses` in parse order.
// Requires: `tokens` ends in Eof.
ParseResult<SelectQuery> parse_select(std::span<const Token> tokens, std::span<const json::Value> params,
                                      std::vector<ParamUse>& uses);

}  // namespace quendal::sql
