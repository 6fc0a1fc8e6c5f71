// The MATCH matcher: answers one SELECT ... FROM MATCH query with its
// result rows. A query with WITH stages or without hops takes the WITH
// route (the first pattern, its WHERE, each stage's projection and
// pattern, then the SELECT items); every other query counts its walks when
// it asks only COUNT(*) over directed hops, and otherwise takes the general
// path (expansion, WHERE, grouping or projection, LIMIT) unless one of the
// shortcuts of match_shortcuts.h takes the query.
//
// Rows come in expansion order; groups in the order the rows first meet
// them. The matcher never orders rows: ORDER BY, DISTINCT and the graph
// result belong to the graph runner (graph_runner.h), which hands the
// matcher a query without them.
#pragma once

#include "common/result.h"
#include "query/graph/match_expand.h"
#include "query/plan/match_query.h"
#include "query/rows/hit_record.h"

namespace quendal {
class StoreView;
}

namespace quendal::query {

// The rows of `q`; every failure (the row budget, a walk count past 2^64 -
// 1, the cancellation hook) ends the query, with all it built released.
// Error texts have no "invalid value: " prefix.
Result<HitRecords> execute_match(const StoreView& db, const MatchQuery& q);
// The same, setting `distinct` when no two of the rows are equal (a
// shortcut knew it; false says nothing).
Result<HitRecords> execute_match(const StoreView& db, const MatchQuery& q, bool& distinct);

// The start nodes of the query. A labelled start picked by `_key` is the
// node at label/key while it is a member of the label and no member of the
// label is filed under another slug; otherwise the members of the label
// whose `_key` is the key, in member order.
std::vector<uint64_t> match_start_ids(MatchContext& ctx, const MatchQuery& q);

// The binding rows of the query's first pattern: its matches, or, for a
// pattern without hops, one row per start node whose payload reads. The
// WHERE predicates are not applied.
Result<std::vector<BindingMap>> match_pattern_rows(MatchContext& ctx, const MatchQuery& q);

// Every predicate holds: the variable is bound to an object holding the
// member, which compares with the value (a literal, or the value the row
// holds under a referenced name) by the predicate's operator.
bool row_matches_conds(const std::vector<MatchWhere>& preds, const BindingMap& row);

// Adds one item's value over a group of rows to a result row: v.* spreads
// the members of the first row's object; every other item stores its
// value under its alias.
void project_match_item(json::Object& out, const MatchItem& item, std::span<const BindingMap> rows);

// What the items, WHERE and GROUP BY of `q` read of each variable.
VarNeeds match_var_needs(const MatchQuery& q);
// The same with `preds` in place of the query's WHERE.
VarNeeds match_var_needs(const MatchQuery& q, const std::vector<MatchWhere>& preds);

// The name the start node is bound under: the start variable, or a hidden
// name when the pattern names none.
std::string match_start_name(const MatchQuery& q);

// Result rows as hits (empty slug, score 0), cut to `limit`.
HitRecords match_hits(std::vector<json::Value> rows, std::optional<uint64_t> limit);

// Test hook: skip the walk-counting fast path and every shortcut
// (match_shortcuts.h), so that the general path answers.
void TEST_force_general_path(bool on);

}  // namespace quendal::query
