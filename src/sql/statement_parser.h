// The statement entry: one SQL statement text and its parameters to one
// Statement. CREATE MATERIALIZED VIEW and REFRESH [MATERIALIZED] VIEW are
// recognised on the raw words before any tokenizing (their query is kept
// as text); every other text is tokenized, its bracket nesting checked,
// and dispatched on its first keyword to the DDL, row and edge statement
// parsers, or parsed here (DROP, REINDEX, SET, BEGIN, COMMIT, ROLLBACK,
// COMPACT).
//
// A statement is complete only at the end of the input: a token after it
// is refused ("expected end of statement, got ..."), so a misspelt WHERE
// can never widen a DELETE or UPDATE to every row.
#pragma once

#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "sql/parse_error.h"
#include "sql/statement.h"

namespace quendal::sql {

ParseResult<Statement> parse_statement(std::string_view text, std::vector<json::Value> params);

}  // namespace quendal::sql
