// The k-nearest shortcut of a `Collection` source: a plan that orders the
// collection by the geodesic distance from its "geometry" member to a
// point and takes the first k is answered by a ring search of the spatial
// grid instead of measuring every member.
//
// It gives the sort's exact list, ties in member order as the stable sort
// leaves them, whatever else the grid holds: nodes of other collections
// are passed over as they are met; a point is measured from its summary,
// any other geometry from its "geometry" member, parsed alone, once its
// box is near enough to matter. The chosen points' members are read back
// and must measure what their summary did. It declines (and the steps run
// as written) on another shape of plan, with fewer than k located members,
// or when a distance is NaN.
#pragma once

#include <cstdint>

#include "query/exec/pipeline.h"

namespace quendal::query {

// Sets the list to the k nearest members (k the smallest `Take`) and
// consumes the last `SortByExpr` and the last `Take`; false when it
// declines.
bool nearest_from_grid(Pipeline& p, size_t pos, uint64_t collection_hash);

}  // namespace quendal::query
