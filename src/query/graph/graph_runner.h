// The runner of SELECT ... FROM MATCH queries and their UNIONs: the one
// caller of the matcher (match_exec.h). A query with neither ORDER BY,
// DISTINCT nor WHERE filter functions goes to the matcher as it is, LIMIT
// included, and its rows come back unchanged. Otherwise the runner takes
// ORDER BY, LIMIT and the filter functions out, adds hidden items (the
// `_key` of the last hop's node for filter functions and score orders,
// "__order_key__" when no item yields the ordered value), runs the matcher
// once, and then drops the rows whose node fails a filter function
// (match_scores.h), keeps the first row of each distinct content, orders
// the rows by a member (row_order.h) or by their node's score, cuts them to
// LIMIT and removes the hidden members. Grouped and aggregated queries
// leave their filter functions to the matcher, which tests the walks
// before they fold. SELECT graph takes its own route: the nodes and edges
// the pattern walks, as one object.
//
// A UNION runs each member on its own (its ORDER BY and LIMIT included),
// lists the members' rows in written order and keeps the first row of
// each JSON text.
#pragma once

#include <vector>

#include "common/result.h"
#include "query/plan/match_query.h"
#include "query/rows/hit_record.h"

namespace quendal {
class StoreView;
}

namespace quendal::query {

inline constexpr const char* kOrderKeyMember = "__order_key__";

// Error texts have no "invalid value: " prefix.
Result<HitRecords> run_match_query(const StoreView& db, MatchQuery q);
Result<HitRecords> run_match_union(const StoreView& db, std::vector<MatchQuery> members);
// The same for a query the caller keeps (a prepared statement's record):
// one that goes to the matcher as it is is not copied.
Result<HitRecords> run_kept_match_query(const StoreView& db, const MatchQuery& q);

// SELECT graph: one row {"edges": [...], "nodes": [...]}.
Result<HitRecords> run_graph_result(const StoreView& db, const MatchQuery& q);

}  // namespace quendal::query
