// The query entry: SQL text and parameters in, a planned query out, ready
// for `run_query`. A step plan travels unexecuted; the graph forms, once
// they exist, are answered here and travel as finished rows. Also EXPLAIN
// ANALYZE, which runs the query and times it.
#pragma once

#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "common/result.h"
#include "query/rows/runner.h"
#include "sql/parse_error.h"
#include "sql/select_query.h"

namespace quendal {
class Database;
}

namespace quendal::query {

// Independent copies of the parameters, in order, each keeping its kind.
std::vector<json::Value> clone_param_values(const std::vector<json::Value>& params);

// Never fails; the query is taken over.
PlannedQuery plan_query(const Database& db, sql::SelectQuery query);

// The query of `sql` with $1, $2, ... bound to copies of `params`. No SHOW
// detection: a SHOW text fails as a query.
sql::ParseResult<PlannedQuery> run_sql_query(const Database& db, std::string_view sql,
                                             const std::vector<json::Value>& params);

// The query of `sql` without parameters. A text whose first word is SHOW
// (any case) is refused until SHOW statements exist.
sql::ParseResult<PlannedQuery> run_sql_text(const Database& db, std::string_view sql);

// Runs the query of `sql` (as `query` without parameters would), then
// returns the EXPLAIN rows of its plan followed by the row with the number
// of result rows and the elapsed milliseconds of parsing, planning and
// running.
Result<std::vector<json::Value>> explain_analyze(const Database& db, std::string_view sql);

}  // namespace quendal::query
