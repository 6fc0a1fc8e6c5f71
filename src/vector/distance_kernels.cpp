// The plain distance loops, the processor test and the run-time metric
// dispatch. This file is built without vector instructions; the AVX2/FMA
// kernels are in distance_avx2.cpp.
#include "vector/distance_kernels.h"

#include <cpuid.h>

#include <cassert>

namespace quendal {

std::atomic<int> g_simd_state{-1};

namespace {

std::atomic<bool> g_force_scalar{false};

// The OS saves the SSE and AVX register state (XCR0 bits 1 and 2).
bool os_saves_avx_state() {
  uint32_t eax, edx;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (eax & 0x6) == 0x6;
}

bool processor_has_avx2_fma() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  bool fma = (c >> 12) & 1;
  bool xsave = ((c >> 26) & 1) && ((c >> 27) & 1);
  if (!xsave || !os_saves_avx_state()) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  bool avx2 = (b >> 5) & 1;
  return avx2 && fma;
}

}  // namespace

int detect_simd() {
  int s = (!g_force_scalar.load(std::memory_order_relaxed) && processor_has_avx2_fma()) ? 1 : 0;
  g_simd_state.store(s, std::memory_order_relaxed);
  return s;
}

void TEST_force_scalar_kernels(bool force) {
  g_force_scalar.store(force, std::memory_order_relaxed);
  g_simd_state.store(-1, std::memory_order_relaxed);
  detect_simd();
}

// Hot loops: one pass in ascending order, no allocation.
float dot_scalar(const float* a, const float* b, size_t n) {
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

float l2sq_scalar(const float* a, const float* b, size_t n) {
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

float l1_scalar(const float* a, const float* b, size_t n) {
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) s += std::fabs(a[i] - b[i]);
  return s;
}

float cosine_scalar(const float* a, const float* b, size_t n) {
  if (n == 0) return 1.0f;
  float dot = 0.0f, aa = 0.0f, bb = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    dot += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  return cosine_from_sums(dot, aa, bb);
}

float sumsq_scalar(const float* a, size_t n) {
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) s += a[i] * a[i];
  return s;
}

uint32_t u8_l2sq_scalar(const uint8_t* a, const uint8_t* b, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) {
    int d = int(a[i]) - int(b[i]);
    s += uint32_t(d * d);
  }
  return s;
}

float vector_distance(VectorMetric metric, std::span<const float> a, std::span<const float> b) {
  return with_metric(metric, [&]<VectorMetric M>() { return distance<M>(a, b); });
}

uint32_t u8_l2sq(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Requires: b at least as long as a.
  assert(b.size() >= a.size());
  size_t n = a.size() < b.size() ? a.size() : b.size();
  return simd_enabled() ? u8_l2sq_avx2(a.data(), b.data(), n) : u8_l2sq_scalar(a.data(), b.data(), n);
}

}  // namespace quendal
