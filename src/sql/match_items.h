// The select items of graph queries: one expression over the variables a
// pattern binds, with its alias. An item is a field or a whole variable,
// an aggregate (COUNT, SUM, AVG, MIN, MAX over arithmetic), a path or time
// function, CASE, a path-variable function (length, nodes,
// relationships) or a string expression (||, LOWER, CONCAT, CONCAT_WS,
// COALESCE). The MATCH parser, the shortest-path parser and the
// several-source parser read their select lists here.
#pragma once

#include <vector>

#include "query/plan/match_query.h"
#include "sql/parser.h"

namespace quendal::sql {

// One item and its alias (the AS name, or the default of its kind).
ParseResult<query::MatchItem> parse_field_or_aggregate(Parser& p);

// One item, then one more after every comma.
ParseResult<std::vector<query::MatchItem>> parse_select_list(Parser& p);

// Arithmetic inside SUM/AVG/MIN/MAX: * and / bind tighter than + and -.
ParseResult<query::MatchArith> parse_match_arith_expr(Parser& p);

// The error of an item whose first token starts no item.
ParseError bad_item_start(const Token& t);

}  // namespace quendal::sql
