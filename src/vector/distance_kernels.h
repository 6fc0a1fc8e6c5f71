// The distances of the four vector metrics and the kernels that compute
// them. Every comparison of two float vectors in the system comes here:
// the HNSW searches and builds, the exhaustive k-nearest scan, the vector
// orderings and the score values of queries.
//
// Each sum runs over the positions both vectors have (min of the two
// lengths); a longer vector's extra values are ignored, for the Cosine
// norms too. Distances (smaller is nearer):
//   Cosine  1 - clamp(cos, -1, 1); 1 when either sum of squares is 0 or
//           the common length is 0; a NaN cosine counts as -1 (distance 2)
//   L2      sum of squared differences (no square root)
//   Dot     the negated dot product
//   L1      sum of absolute differences
//
// The AVX2/FMA kernels live in distance_avx2.cpp, the one file built with
// those instructions (and with contraction off, so its tail adds stay
// unfused). They are used only when the processor test passes; the plain
// loops serve otherwise. The two paths add in different orders, so their
// last bits may differ; nothing relies on them agreeing bit for bit.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/vector_metric.h"

namespace quendal {

// ---- Processor test ------------------------------------------------------

// 1: AVX2 and FMA usable (CPUID and the OS's saved register state), 0: not,
// -1: not yet detected. Detected once per process; concurrent detections
// write the same value.
extern std::atomic<int> g_simd_state;
int detect_simd();
// Whether the vectorised kernels may run. Hot path: one load and a test.
inline bool simd_enabled() {
  int s = g_simd_state.load(std::memory_order_relaxed);
  return (s < 0 ? detect_simd() : s) == 1;
}
// Test hook: true makes simd_enabled() false until called with false,
// which detects afresh.
void TEST_force_scalar_kernels(bool force);

// ---- Plain loops (ascending index order, one float per sum, no fusing) ----

float dot_scalar(const float* a, const float* b, size_t n);
float l2sq_scalar(const float* a, const float* b, size_t n);
float l1_scalar(const float* a, const float* b, size_t n);
float cosine_scalar(const float* a, const float* b, size_t n);
// The sum of squares of a[0..n), with the bits of the `aa` sum of
// cosine_scalar over n values.
float sumsq_scalar(const float* a, size_t n);
uint32_t u8_l2sq_scalar(const uint8_t* a, const uint8_t* b, size_t n);

// ---- AVX2/FMA kernels (distance_avx2.cpp; call only when simd_enabled) ----

float dot_avx2(const float* a, const float* b, size_t n);
float l2sq_avx2(const float* a, const float* b, size_t n);
float cosine_avx2(const float* a, const float* b, size_t n);
// The same for four vectors b[0..3] against one a: out[j] has exactly the
// bits of the single kernel on (a, b[j]); the four sums run as independent
// chains, so they take little longer than one.
void dot_avx2_x4(const float* a, const float* const* b, size_t n, float* out);
void l2sq_avx2_x4(const float* a, const float* const* b, size_t n, float* out);
void cosine_avx2_x4(const float* a, const float* const* b, size_t n, float* out);
// The same for `count` rows laid out `stride` floats apart from `rows`,
// each over its first n values (n <= stride): out[r] has exactly the bits
// of the single kernel on (a, rows + r * stride). Eight rows per pass.
void dot_avx2_rows(const float* a, const float* rows, size_t stride, size_t n, size_t count, float* out);
void l2sq_avx2_rows(const float* a, const float* rows, size_t stride, size_t n, size_t count, float* out);
// out[r] = cosine_from_norms(dots[r], na, nb[r]) for `count` rows, eight
// at a time (out may be dots).
void cosine_from_norms_avx2(const float* dots, float na, const float* nb, size_t count, float* out);
// The sum of squares of a[0..n), with the bits of the `aa` sum of
// cosine_avx2 over n values.
float sumsq_avx2(const float* a, size_t n);
// Sum of squared differences of n bytes, 16 at a time.
uint32_t u8_l2sq_avx2(const uint8_t* a, const uint8_t* b, size_t n);

// The last step of the Cosine distance from its three sums.
inline float cosine_from_sums(float dot, float aa, float bb) {
  if (aa == 0.0f || bb == 0.0f) return 1.0f;
  float c = dot / (std::sqrt(aa) * std::sqrt(bb));
  if (!(c >= -1.0f)) c = -1.0f;  // a NaN too
  if (c > 1.0f) c = 1.0f;
  return 1.0f - c;
}

// The Cosine distance from the dot product and the two norms (square roots
// of the sums of squares): bit for bit cosine_from_sums(dot, aa, bb) when
// na = sqrt(aa) and nb = sqrt(bb), as the square root is exactly rounded.
inline float cosine_from_norms(float dot, float na, float nb) {
  if (na == 0.0f || nb == 0.0f) return 1.0f;
  float c = dot / (na * nb);
  if (!(c >= -1.0f)) c = -1.0f;  // a NaN too
  if (c > 1.0f) c = 1.0f;
  return 1.0f - c;
}

// ---- Kept norms ---------------------------------------------------------------
//
// A Cosine distance sums a * b, a * a and b * b; the last two depend on one
// vector each, so a scan or a build that measures the same vectors many
// times keeps their norms and sums only the dot product. Each sum is its
// own chain in the kernels, so a kept norm has the bits the full kernel
// would sum again, provided the same kernel path (plain or AVX2) summed it
// and over the same number of values: a norm records the path, and the
// callers keep norms only over whole rows of one common length.

// sqrt of the sum of squares of a[0..n) on the current kernel path.
inline float vector_norm_n(const float* a, size_t n) {
  return std::sqrt(simd_enabled() ? sumsq_avx2(a, n) : sumsq_scalar(a, n));
}

// The norms of a set of rows and the kernel path that summed them.
struct KeptNorms {
  bool simd = false;
  // Whether these norms have the bits the current path would sum.
  bool current() const { return simd == simd_enabled(); }
};

// The Cosine distance over n values from a (norm na) to each of b[0..3]
// (norms nb[0..3]): out[j] is bit for bit distance_n<Cosine>(a, b[j], n)
// when the norms were summed over n values on the current path.
inline void cosine_normed_x4(const float* a, float na, const float* const* b, const float* nb, size_t n,
                             float* out) {
  float dots[4];
  if (simd_enabled()) {
    dot_avx2_x4(a, b, n, dots);
  } else {
    for (int j = 0; j < 4; ++j) dots[j] = dot_scalar(a, b[j], n);
  }
  for (int j = 0; j < 4; ++j) out[j] = cosine_from_norms(dots[j], na, nb[j]);
}

// The same for one vector.
inline float cosine_normed(const float* a, float na, const float* b, float nb, size_t n) {
  return cosine_from_norms(simd_enabled() ? dot_avx2(a, b, n) : dot_scalar(a, b, n), na, nb);
}

// ---- Distances ------------------------------------------------------------

// The distance of metric M over the first n values of a and b. Templated
// so that the HNSW routines make no per-distance dispatch on the metric.
template <VectorMetric M>
inline float distance_n(const float* a, const float* b, size_t n) {
  if constexpr (M == VectorMetric::Cosine) {
    if (n == 0) return 1.0f;
    return simd_enabled() ? cosine_avx2(a, b, n) : cosine_scalar(a, b, n);
  } else if constexpr (M == VectorMetric::L2) {
    return simd_enabled() ? l2sq_avx2(a, b, n) : l2sq_scalar(a, b, n);
  } else if constexpr (M == VectorMetric::Dot) {
    return -(simd_enabled() ? dot_avx2(a, b, n) : dot_scalar(a, b, n));
  } else {
    static_assert(M == VectorMetric::L1);
    return l1_scalar(a, b, n);
  }
}

// distance_n of a against each of b[0..3], all over the first n values;
// out[j] is bit for bit distance_n<M>(a, b[j], n).
template <VectorMetric M>
inline void distance_n_x4(const float* a, const float* const* b, size_t n, float* out) {
  if (M != VectorMetric::L1 && n > 0 && simd_enabled()) {
    if constexpr (M == VectorMetric::Cosine) {
      cosine_avx2_x4(a, b, n, out);
      return;
    } else if constexpr (M == VectorMetric::L2) {
      l2sq_avx2_x4(a, b, n, out);
      return;
    } else if constexpr (M == VectorMetric::Dot) {
      dot_avx2_x4(a, b, n, out);
      for (int j = 0; j < 4; ++j) out[j] = -out[j];
      return;
    }
  }
  for (int j = 0; j < 4; ++j) out[j] = distance_n<M>(a, b[j], n);
}

template <VectorMetric M>
inline float distance(std::span<const float> a, std::span<const float> b) {
  return distance_n<M>(a.data(), b.data(), a.size() < b.size() ? a.size() : b.size());
}

// The same with the metric chosen at run time.
float vector_distance(VectorMetric metric, std::span<const float> a, std::span<const float> b);

// Sum of squared differences of the first len(a) bytes of a and b (b at
// least as long): the AVX2 kernel when the processor has AVX2, else the
// plain loop.
uint32_t u8_l2sq(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Calls f.template operator()<M>() with the metric as a template argument.
template <typename F>
decltype(auto) with_metric(VectorMetric metric, F&& f) {
  switch (metric) {
    case VectorMetric::Cosine: return f.template operator()<VectorMetric::Cosine>();
    case VectorMetric::L2: return f.template operator()<VectorMetric::L2>();
    case VectorMetric::Dot: return f.template operator()<VectorMetric::Dot>();
    case VectorMetric::L1: return f.template operator()<VectorMetric::L1>();
  }
  return f.template operator()<VectorMetric::Cosine>();
}

}  // namespace quendal
