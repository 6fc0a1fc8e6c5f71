// Walk counting for the MATCH matcher: how many walks a chain of directed
// hops makes from a set of start nodes, in total or per end node, without
// building one row per walk. A count map holds one count per node, so the
// cost grows with the distinct nodes of a level, not with its walks.
//
// The per-node counts come in the order in which the general path's
// expansion first meets each node: the maps keep insertion order, and each
// level is grown from the previous one in that order, adjacency lists in
// stored order. A node met again later only adds to its count, which does
// not change that order, because its walks continue as those of its first
// visit do. This lets the grouping shortcuts emit groups in the general
// path's order.
//
// The maps of a count are kept for the next count on the same thread
// while they are small, so that a query from one start allocates no table.
//
// Counts use checked addition; past 2^64 - 1 the query fails. Every
// adjacency list read counts for the cancellation hook (MatchContext).
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.h"
#include "query/graph/match_expand.h"

namespace quendal::query {

// The walks ending at one node.
struct EndCount {
  uint64_t node = 0;
  uint64_t count = 0;
};

// Requires: no hop is undirected.
// The number of walks of `hops` from `starts`; a start that does not
// resolve makes none, an empty hop list gives 0.
Result<uint64_t> count_pattern_walks(MatchContext& ctx, const std::vector<uint64_t>& starts,
                                     const std::vector<PatternHop>& hops);

// Requires: no hop is undirected.
// The nodes the last hop reaches, each with its number of walks, in the
// order the general path's expansion first meets them.
Result<std::vector<EndCount>> count_walks_by_end(MatchContext& ctx, const std::vector<uint64_t>& starts,
                                                 const std::vector<PatternHop>& hops);

// Requires: no hop is undirected.
// Each start with the number of walks from it, in start order; a start
// without a walk is left out, a repeated start is listed again.
Result<std::vector<EndCount>> count_walks_per_start(MatchContext& ctx, const std::vector<uint64_t>& starts,
                                                    const std::vector<PatternHop>& hops);

}  // namespace quendal::query
