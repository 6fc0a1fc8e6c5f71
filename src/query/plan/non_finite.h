// The first non-finite float of a plan. The JSON form writes such a float
// as null, which the reader refuses, so a plan holding one could be logged
// but never replayed; the UPDATE path asks this before it logs a plan and
// refuses the statement instead.
#pragma once

#include <optional>
#include <vector>

#include "query/plan/step.h"

namespace quendal::query {

// Looks at every float of the plan in plan order: step fields, ring
// points, 32-bit vector queries, JSON values, score expressions at any
// depth, the steps nested in `WhereNot`, `WhereOr` and `Having`, and
// sub-plans. Returns the first NaN or infinity met (a 32-bit one widened).
// The walk keeps its own stack, so any depth is fine.
std::optional<double> find_non_finite_float(const std::vector<Step>& plan);

}  // namespace quendal::query
