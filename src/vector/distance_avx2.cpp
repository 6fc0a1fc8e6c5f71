// The AVX2/FMA distance kernels. This translation unit alone is compiled
// with -mavx2 -mfma and with floating-point contraction off: the chunk
// loop fuses on purpose, the tail must not (each tail term is a separate
// multiply and add). Callers test simd_enabled() first.
//
// Hot paths: eight floats per step, one accumulator chain per sum,
// unaligned loads, no memory of their own.
#include <immintrin.h>

#include "vector/distance_kernels.h"

namespace quendal {

namespace {

// Adds the eight lanes in lane order: ((l0 + l1) + l2) + ... + l7.
inline float reduce_in_order(__m256 v) {
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, v);
  float s = lanes[0];
  for (int i = 1; i < 8; ++i) s += lanes[i];
  return s;
}

}  // namespace

float dot_avx2(const float* a, const float* b, size_t n) {
  size_t chunks = n / 8 * 8;
  __m256 acc = _mm256_setzero_ps();
  for (size_t i = 0; i < chunks; i += 8)
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
  float s = reduce_in_order(acc);
  for (size_t i = chunks; i < n; ++i) {
    float t = a[i] * b[i];
    s += t;
  }
  return s;
}

float l2sq_avx2(const float* a, const float* b, size_t n) {
  size_t chunks = n / 8 * 8;
  __m256 acc = _mm256_setzero_ps();
  for (size_t i = 0; i < chunks; i += 8) {
    __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    acc = _mm256_fmadd_ps(d, d, acc);
  }
  float s = reduce_in_order(acc);
  for (size_t i = chunks; i < n; ++i) {
    float d = a[i] - b[i];
    float t = d * d;
    s += t;
  }
  return s;
}

float cosine_avx2(const float* a, const float* b, size_t n) {
  size_t chunks = n / 8 * 8;
  __m256 dot = _mm256_setzero_ps(), aa = _mm256_setzero_ps(), bb = _mm256_setzero_ps();
  for (size_t i = 0; i < chunks; i += 8) {
    __m256 x = _mm256_loadu_ps(a + i);
    __m256 y = _mm256_loadu_ps(b + i);
    dot = _mm256_fmadd_ps(x, y, dot);
    aa = _mm256_fmadd_ps(x, x, aa);
    bb = _mm256_fmadd_ps(y, y, bb);
  }
  float sd = reduce_in_order(dot), sa = reduce_in_order(aa), sb = reduce_in_order(bb);
  for (size_t i = chunks; i < n; ++i) {
    float t = a[i] * b[i];
    sd += t;
    float u = a[i] * a[i];
    sa += u;
    float v = b[i] * b[i];
    sb += v;
  }
  return cosine_from_sums(sd, sa, sb);
}

uint32_t u8_l2sq_avx2(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t blocks = n / 16 * 16;
  __m256i acc = _mm256_setzero_si256();
  for (size_t i = 0; i < blocks; i += 16) {
    __m256i x = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    __m256i y = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    __m256i d = _mm256_sub_epi16(x, y);
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(d, d));
  }
  alignas(32) uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
  uint32_t s = 0;
  for (uint32_t lane : lanes) s += lane;
  for (size_t i = blocks; i < n; ++i) {
    int d = int(a[i]) - int(b[i]);
    s += uint32_t(d * d);
  }
  return s;
}

}  // namespace quendal
