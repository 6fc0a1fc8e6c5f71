// The set operations of the pipeline. Each runs its sub-plan first, as a
// pipeline of its own over the whole database (it sees neither the outer
// working list nor the outer collection scope), and then combines that
// result R with the working list:
// - `Intersect` keeps, in order, the ids that are in R; `Subtract` those
//   that are not; duplicates of the working list stay;
// - `Union` appends the ids of R that the list did not hold before the
//   step, in R's order.
#pragma once

#include <vector>

#include "query/exec/pipeline.h"

namespace quendal::query {

void intersect_with(Pipeline& p, const std::vector<Step>& sub_plan, bool subtract);
void union_with(Pipeline& p, const std::vector<Step>& sub_plan);

}  // namespace quendal::query
