// The distances from one query to a run of a store's rows: the exact
// scans without an index (VECTOR_NEAR before any graph, the vector
// orderings, the score leaves) measure every row this way. Each distance
// has the bits of distance_n (or, with kept norms, of cosine_normed) for
// that row alone, so a scan gives the same answer however it groups or
// splits the rows; the grouping only lets the AVX2 kernels sum eight rows
// per pass with the query loaded once per chunk and the next rows asked
// for ahead.
#pragma once

#include <cstddef>

#include "common/vector_metric.h"

namespace quendal {

// A run of `count` rows of one width, `stride` floats apart from `first`.
// `norms`, when not null, holds each row's kept norm (vector_norm_n over
// the whole stride, on the current kernel path); it is read only for a
// Cosine distance over the whole row.
struct RowRun {
  const float* first = nullptr;
  size_t stride = 0;
  size_t count = 0;
  const float* norms = nullptr;
};

// out[r] = the distance of `metric` from q to row r over the first n values
// (n <= stride): distance_n(q, row, n), or cosine_normed(q, qnorm, row,
// norms[r], n) when the run has norms and n == stride (qnorm being
// vector_norm_n(q, n)).
void row_distances(VectorMetric metric, const float* q, float qnorm, const RowRun& run, size_t n, float* out);

}  // namespace quendal
