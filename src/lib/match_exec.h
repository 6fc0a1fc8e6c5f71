// The MATCH matcher: answers one SELECT ... FROM MATCH query with its
// result rows. A query with WITH stages or without hops takes the WITH
// route (the first pattern, its WHERE, each stage's projection and
// pattern, then the SELECT items); every other query counts its walks when
// it asks only COUNT(*) over directed hops, and otherwise takes the general
// path (expansion, WHERE, grouping or projection, LIMIT).
//
// Rows come in expansion order; groups in the order the rows first meet
// them. ORDER BY, DISTINCT, the graph result, UNION and the filter calls
// belong to the graph runners and are refused before the matcher runs.
#pragma once

#include "common/result.h"
#include "query/rows/hit_record.h"
#include "query/plan/match_query.h"

namespace quendal {
class Database;
}

namespace quendal::query {

// The refusal of a query the matcher cannot answer yet, or none. Its text
// has no "invalid value: " prefix.
std::optional<std::string> match_refusal(const MatchQuery& q);

// The rows of `q`; every failure (the row budget, a walk count past 2^64 -
// 1, the cancellation hook) ends the query, with all it built released.
// Error texts have no "invalid value: " prefix.
Result<HitRecords> execute_match(const Database& db, const MatchQuery& q);

// Test hook: skip the walk-counting fast path.
void TEST_force_general_path(bool on);

}  // namespace quendal::query
