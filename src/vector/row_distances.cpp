// The metric dispatch of the row-run distances: the AVX2 row kernels where
// the processor has them and the metric has one, four rows at a time for
// a Cosine without kept norms, the single kernels otherwise.
#include "vector/row_distances.h"

#include <cassert>

#include "vector/distance_kernels.h"

namespace quendal {

namespace {

template <VectorMetric M>
void each_row(const float* q, const RowRun& run, size_t n, float* out) {
  size_t r = 0;
  for (; r + 4 <= run.count; r += 4) {
    const float* b[4];
    for (size_t j = 0; j < 4; ++j) b[j] = run.first + (r + j) * run.stride;
    distance_n_x4<M>(q, b, n, out + r);
  }
  for (; r < run.count; ++r) out[r] = distance_n<M>(q, run.first + r * run.stride, n);
}

// The Cosine distances from the dot products (in out) and the kept norms.
void cosine_from_dots(float qnorm, const float* norms, size_t count, float* out) {
  for (size_t r = 0; r < count; ++r) out[r] = cosine_from_norms(out[r], qnorm, norms[r]);
}

}  // namespace

void row_distances(VectorMetric metric, const float* q, float qnorm, const RowRun& run, size_t n, float* out) {
  // Requires: the rows hold at least n values.
  assert(n <= run.stride);
  const bool simd = simd_enabled() && n > 0;
  switch (metric) {
    case VectorMetric::Cosine:
      if (run.norms && n == run.stride) {
        if (simd) {
          dot_avx2_rows(q, run.first, run.stride, n, run.count, out);
          return cosine_from_norms_avx2(out, qnorm, run.norms, run.count, out);
        }
        for (size_t r = 0; r < run.count; ++r) out[r] = dot_scalar(q, run.first + r * run.stride, n);
        return cosine_from_dots(qnorm, run.norms, run.count, out);
      }
      return each_row<VectorMetric::Cosine>(q, run, n, out);
    case VectorMetric::L2:
      if (simd) return l2sq_avx2_rows(q, run.first, run.stride, n, run.count, out);
      return each_row<VectorMetric::L2>(q, run, n, out);
    case VectorMetric::Dot:
      if (!simd) return each_row<VectorMetric::Dot>(q, run, n, out);
      dot_avx2_rows(q, run.first, run.stride, n, run.count, out);
      for (size_t r = 0; r < run.count; ++r) out[r] = -out[r];
      return;
    case VectorMetric::L1:
      return each_row<VectorMetric::L1>(q, run, n, out);
  }
}

}  // namespace quendal
