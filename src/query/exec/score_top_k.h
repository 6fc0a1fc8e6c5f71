// The top-k shortcut of a `Collection` source ordered by a BM25 score: a
// plan that sorts the collection by an expression of BM25 scores alone
// and takes the first k is answered from the index's scored documents,
// without listing the members or reading a payload.
//
// Every member the index did not score has the expression's value at
// score 0, so the stable sort puts the scored members that beat that value
// first (by score, ties in member order), then the rest in member order.
// The shortcut answers when at least k scored members beat it; otherwise,
// or when a score is NaN (which the sort puts after every number), it
// declines and the steps run as written.
#pragma once

#include <cstdint>

#include "query/exec/pipeline.h"

namespace quendal::query {

// Sets the list to the first k ids of the sort (k the smallest `Take`)
// and consumes the `SortByExpr`; false when it declines.
bool bm25_top_k(Pipeline& p, size_t pos, uint64_t collection_hash);

}  // namespace quendal::query
