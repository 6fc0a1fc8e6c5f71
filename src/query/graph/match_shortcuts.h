// Shortcuts of the MATCH matcher: query shapes answered without building
// one binding row per match. Each gives exactly the rows, in the same
// order, that the general path (match_exec.h) gives for the queries it
// takes; it declines every other query.
//
// - Edge aggregates: one directed or undirected one-edge hop whose items
//   aggregate only the hop's edge variable (SUM, AVG, MIN, MAX, COUNT(*),
//   NOW). The edges are folded one by one in expansion order, each bound
//   to its attributes as the general path binds them, so even sums of
//   doubles come out bit for bit the same. No payload is read.
// - Counted nodes: a query whose items, WHERE and GROUP BY read only one
//   variable, either the last hop's target (walks counted per end node,
//   any directed hop ranges) or the start (walks counted per start, one-
//   edge directed hops), and which groups or aggregates. Each distinct
//   node is read once, tested once and joins its group once, weighted by
//   its walk count. Only the aggregates a repeated row cannot change are
//   taken (COUNT(*), COUNT(DISTINCT), MIN, MAX): SUM and AVG of doubles
//   depend on the order of their additions, and COUNT(v.f) is left to the
//   general path too.
// - Distinct ends: SELECT DISTINCT without aggregates or GROUP BY whose
//   items and WHERE read only the last hop's target (directed hops, any
//   ranges). Every match ending at one node gives the same row, so each
//   distinct end node is read, tested and projected once, in first-met
//   order; the runner's DISTINCT then leaves the rows it leaves of the
//   general path's. Where every item is a member of that node (v.f) and
//   every predicate compares one of its members with a literal, the
//   members are read into slots and tested there, without a binding, and
//   the items' members only for the nodes that pass. Rows that a `_key`
//   item sets apart (all of one collection whose slugs hold its keys) are
//   marked distinct, and the runner skips its DISTINCT pass.
// - Distinct node lists: any other grouping or aggregating query whose
//   items, WHERE and GROUP BY read hop targets only. The matches are
//   expanded, then each distinct list of hop nodes is read, tested and
//   grouped once, weighted by its number of matches (same roles as above).
//
// The anchored single hop (match_anchored.h) stands in for the expansion
// where it takes the pattern, and field indexes answer the WHERE
// predicates they can (match_where_index.h).
//
// Groups come out in the order in which the general path first meets
// them: the node lists are in first-met order (walk_counts.h), and the
// WHERE test and the group key of a row depend on that one node only.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"
#include "query/graph/match_expand.h"
#include "query/plan/match_query.h"
#include "query/rows/hit_record.h"

namespace quendal::query {

// The rows of `q` from `starts` when a shortcut takes the query; none when
// every shortcut declines it.
std::optional<Result<HitRecords>> try_match_shortcut(MatchContext& ctx, const MatchQuery& q,
                                                     const std::vector<uint64_t>& starts);

}  // namespace quendal::query
