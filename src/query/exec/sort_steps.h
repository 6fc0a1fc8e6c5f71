// The ordering steps of the pipeline. `Sort` orders the working list by
// the values of its keys (a plain member name or a computed item text),
// compared by `compare_sort_keys`, each key ascending or descending;
// `SortByExpr` orders it by a score expression evaluated per node. Both
// sorts are stable at every size: ids whose keys compare equal keep their
// working-list order. No id is dropped or added.
//
// Keys and scores are computed once per id before sorting. When a `Take`
// follows with nothing between that changes the list, only the best ids
// that the `Take` can keep are selected, list position breaking ties, which
// gives the same ids as the full sort, since both orders are total (a NaN
// score after every number, sort_keys.h); for plain keys over a large list
// the selection runs while the payloads are read.
#pragma once

#include "query/exec/pipeline.h"

namespace quendal::query {

void sort_by_keys(Pipeline& p, const Step::Sort& step, size_t pos);
void sort_by_expr(Pipeline& p, const Step::SortByExpr& step, size_t pos);

}  // namespace quendal::query
