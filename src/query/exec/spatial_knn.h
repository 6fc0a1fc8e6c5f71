// The k-nearest shortcut of a `Collection` source: a plan that orders the
// collection by the geodesic distance from its "geometry" member to a
// point and takes the first k is answered by a ring search of the spatial
// grid instead of measuring every member.
//
// It answers only where it gives the sort's exact list: ascending order,
// the member "geometry", a grid whose nodes are all points (so a node's
// grid distance is its measured distance), and at least k located members
// of the collection found. The chosen members' "geometry" is read back and
// must be the Point at their grid position; otherwise, or on any other
// shape of plan, it declines and the steps run as written.
#pragma once

#include <cstdint>

#include "query/exec/pipeline.h"

namespace quendal::query {

// Sets the list to the k nearest members (k the smallest `Take`) and
// consumes the last `SortByExpr` and the last `Take`; false when it
// declines.
bool nearest_from_grid(Pipeline& p, size_t pos, uint64_t collection_hash);

}  // namespace quendal::query
