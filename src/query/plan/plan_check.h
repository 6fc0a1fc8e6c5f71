// What a plan may hold before the pipeline runs it. Two kinds of step are
// refused up front, so that a run never returns ids it could not decide:
//
// - steps whose indexes or subsystems this build does not have (vector
//   filters, `SortByVector`, and `SortByExpr` over a vector leaf):
//   "invalid value: step `VectorNear` is not supported yet";
// - steps that cannot be decided node by node, placed under `WhereNot`, in
//   a `WhereOr` branch or in a `Having`: "invalid value: step `Forward`
//   cannot be used inside NOT, OR or HAVING". Only `WhereEq` to
//   `ArrayContains`, `Like`, `WhereIsNull`, `WhereNot` and `WhereOr` can,
//   and under NOT and OR (not in HAVING, whose rows are groups) the nine
//   spatial kinds, `SearchFilter` and `Bm25Filter`.
//
// The whole plan is checked, sub-plans of the set operations included,
// and the first offending step in plan order names the error.
#pragma once

#include <span>

#include "common/result.h"
#include "query/plan/step.h"

namespace quendal::query {

Status check_plan(std::span<const Step> steps);

}  // namespace quendal::query
