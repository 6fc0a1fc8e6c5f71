// The graph query parsers: one SELECT ... FROM MATCH query, the shortest
// form (SELECT ... FROM MATCH shortest(a)-[p]->(b) WHERE ...), and the
// query over several comma-separated FROM sources. Each reads from the
// SELECT keyword; the front end checks what follows a MATCH query (UNION
// or the end), the other two check the end of the text themselves.
#pragma once

#include "query/plan/match_query.h"
#include "sql/parser.h"

namespace quendal::sql {

ParseResult<query::MatchQuery> parse_match_select(Parser& p);

ParseResult<query::ShortestPathQuery> parse_shortest_select(Parser& p);

ParseResult<query::MultiSourceQuery> parse_multi_source_select(Parser& p);

// The path-variable misuse message for `var`.
ParseError path_var_error(const std::string& var);

// Fails unless the current token is Eof ("expected end of query, got ...").
ParseStatus expect_end_of_query(const Parser& p);

}  // namespace quendal::sql
