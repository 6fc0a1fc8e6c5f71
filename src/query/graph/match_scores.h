// What MATCH asks of a row's node rather than of its selected members: the
// BM25 and ST_DWITHIN filter functions of a MATCH WHERE, and ORDER BY on a
// score expression (BM25, SEARCH_SCORE, the vector functions, ST_DISTANCE,
// fields and arithmetic).
//
// A row stands for the node bound to the pattern's last hop. Finished rows
// carry no node id, so the runner adds a hidden item holding that node's
// `_key`, and the node is found again as label/key (a member of the label
// whose hand-set `_key` differs from its slug is found by that `_key`).
// Without a label on the last hop every row tests as node 0, which no
// index scores and no lookup finds. Grouped and aggregated queries test
// the walks before they fold, where each walk still knows its node.
//
// Each BM25 search and each vector comparison runs once per query over
// every node that has a value; a row then costs lookups. Nothing here
// fails: what cannot be found scores as score_eval.h says (0, or the
// farthest value for a missing vector or geometry) or fails the test.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "query/plan/match_query.h"
#include "query/rows/hit_record.h"

namespace quendal {
class StoreView;
}

namespace quendal::query {

class BindingMap;

// The hidden member holding the `_key` of the row's node.
inline constexpr const char* kNodeKeyMember = "__pp_key__";

// Whether the filter functions test the walks, before grouping, rather
// than the finished rows: with GROUP BY, and with aggregate items (whose
// one row stands for every walk).
bool filters_test_walks(const MatchQuery& q);

// Keeps, in order, the rows whose node passes every filter function.
// `label`: the label of the pattern's last hop.
void keep_rows_passing_filters(const StoreView& db, HitRecords& rows, const std::vector<MatchFilterFn>& filters,
                               const std::optional<std::string>& label);

// The same over walks: the node is the one bound to the last hop's
// variable (node 0 when that hop has no label or the pattern no hop).
void keep_walks_passing_filters(const StoreView& db, std::vector<BindingMap>& walks, const MatchQuery& q);

// Reorders the rows stably by the score of their node; rows whose score
// is NaN go last in either direction.
void order_rows_by_score(const StoreView& db, HitRecords& rows, const ScoreExpr& expr, bool ascending,
                         const std::optional<std::string>& label);

}  // namespace quendal::query
