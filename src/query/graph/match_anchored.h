// The anchored single hop of the MATCH matcher: a pattern of one forward
// edge whose target is pinned by `WHERE b._key = 'K'` with a labelled b,
// as in (a:users)-[:FOLLOWS]->(b:users) WHERE b._key = 'u1'. Instead of
// walking the outgoing edges of every start (and reading every target's
// `_key`), it resolves users/u1, reads its incoming edges and keeps the
// sources that are starts: one list read and a few probes, whatever the
// number of starts.
//
// It gives exactly the binding rows of the general expansion that the
// anchoring predicate can pass, in the same order, or declines:
// - The predicate compares the target's `_key` member, and the label
//   restricts the target to the label's members, so the target is the
//   member of the label whose `_key` is K. The route is taken only while
//   that member is provably the node at label/K: the label's members all
//   sit at name/_key (StoreView::key_lookup_exact) and the node at
//   label/K is a member of the label. Otherwise it declines.
// - Rows come start by start (start order), each start's matching edges
//   in its own outgoing order, as the general expansion makes them; the
//   target's incoming list only says which starts to visit.
// The caller still applies every WHERE predicate, the anchor included.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"
#include "query/graph/match_expand.h"
#include "query/plan/match_query.h"

namespace quendal::query {

// The binding rows of `q`'s pattern from `starts` with `options`, as
// expand_match_pattern would give them less the rows whose target the
// anchoring predicate rejects; none when the route declines the query.
std::optional<Result<std::vector<BindingRow>>> expand_anchored_hop(MatchContext& ctx, const MatchQuery& q,
                                                                   const std::vector<uint64_t>& starts,
                                                                   const ExpandOptions& options);

}  // namespace quendal::query
