// The graph steps of the pipeline. `Forward`, `Backward`, `Hops` and
// `HopsTyped` replace the working list by the nodes reached from it along
// edges; `Leaves` and `Roots` keep the nodes without outgoing, respectively
// incoming, edges. Adjacency is read only through the store view's edge
// lookups, and no payload is read.
//
// `Forward`, `Backward` and `Hops` list what they reach in the iteration
// order of a hash set, which is not promised; `HopsTyped` reports each node
// once, at the first depth that reaches it, in breadth-first discovery
// order.
#pragma once

#include <cstdint>
#include <vector>

#include "query/plan/step.h"

namespace quendal {
class StoreView;
}

namespace quendal::query {

// `Forward` (reverse false) or `Backward` (reverse true) over edges of one
// type.
void follow_edges(const StoreView& db, uint64_t type_hash, bool reverse, std::vector<uint64_t>& list);
void expand_hops(const StoreView& db, uint32_t depth, std::vector<uint64_t>& list);
void expand_hops_typed(const StoreView& db, const Step::HopsTyped& step, std::vector<uint64_t>& list);
// `Leaves` (incoming false) or `Roots` (incoming true).
void keep_without_edges(const StoreView& db, bool incoming, std::vector<uint64_t>& list);

}  // namespace quendal::query
