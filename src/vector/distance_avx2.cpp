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

float sumsq_avx2(const float* a, size_t n) {
  size_t chunks = n / 8 * 8;
  __m256 acc = _mm256_setzero_ps();
  for (size_t i = 0; i < chunks; i += 8) {
    __m256 x = _mm256_loadu_ps(a + i);
    acc = _mm256_fmadd_ps(x, x, acc);
  }
  float s = reduce_in_order(acc);
  for (size_t i = chunks; i < n; ++i) {
    float u = a[i] * a[i];
    s += u;
  }
  return s;
}

// The four-at-once forms: one chain per vector, each with exactly the
// operations of the single kernel in the same order, so each result has
// the single kernel's bits; the four chains hide one another's latency.
void dot_avx2_x4(const float* a, const float* const* b, size_t n, float* out) {
  size_t chunks = n / 8 * 8;
  const float *b0 = b[0], *b1 = b[1], *b2 = b[2], *b3 = b[3];
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
  for (size_t i = 0; i < chunks; i += 8) {
    __m256 x = _mm256_loadu_ps(a + i);
    acc0 = _mm256_fmadd_ps(x, _mm256_loadu_ps(b0 + i), acc0);
    acc1 = _mm256_fmadd_ps(x, _mm256_loadu_ps(b1 + i), acc1);
    acc2 = _mm256_fmadd_ps(x, _mm256_loadu_ps(b2 + i), acc2);
    acc3 = _mm256_fmadd_ps(x, _mm256_loadu_ps(b3 + i), acc3);
  }
  __m256 accs[4] = {acc0, acc1, acc2, acc3};
  for (int j = 0; j < 4; ++j) {
    float s = reduce_in_order(accs[j]);
    for (size_t i = chunks; i < n; ++i) {
      float t = a[i] * b[j][i];
      s += t;
    }
    out[j] = s;
  }
}

void l2sq_avx2_x4(const float* a, const float* const* b, size_t n, float* out) {
  size_t chunks = n / 8 * 8;
  const float *b0 = b[0], *b1 = b[1], *b2 = b[2], *b3 = b[3];
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
  for (size_t i = 0; i < chunks; i += 8) {
    __m256 x = _mm256_loadu_ps(a + i);
    __m256 d0 = _mm256_sub_ps(x, _mm256_loadu_ps(b0 + i));
    __m256 d1 = _mm256_sub_ps(x, _mm256_loadu_ps(b1 + i));
    __m256 d2 = _mm256_sub_ps(x, _mm256_loadu_ps(b2 + i));
    __m256 d3 = _mm256_sub_ps(x, _mm256_loadu_ps(b3 + i));
    acc0 = _mm256_fmadd_ps(d0, d0, acc0);
    acc1 = _mm256_fmadd_ps(d1, d1, acc1);
    acc2 = _mm256_fmadd_ps(d2, d2, acc2);
    acc3 = _mm256_fmadd_ps(d3, d3, acc3);
  }
  __m256 accs[4] = {acc0, acc1, acc2, acc3};
  for (int j = 0; j < 4; ++j) {
    float s = reduce_in_order(accs[j]);
    for (size_t i = chunks; i < n; ++i) {
      float d = a[i] - b[j][i];
      float t = d * d;
      s += t;
    }
    out[j] = s;
  }
}

void cosine_avx2_x4(const float* a, const float* const* b, size_t n, float* out) {
  // Two at a time: six chains already keep the FMA units busy.
  for (int j = 0; j < 4; j += 2) {
    size_t chunks = n / 8 * 8;
    __m256 dot0 = _mm256_setzero_ps(), aa0 = _mm256_setzero_ps(), bb0 = _mm256_setzero_ps();
    __m256 dot1 = _mm256_setzero_ps(), aa1 = _mm256_setzero_ps(), bb1 = _mm256_setzero_ps();
    const float* b0 = b[j];
    const float* b1 = b[j + 1];
    for (size_t i = 0; i < chunks; i += 8) {
      __m256 x = _mm256_loadu_ps(a + i);
      __m256 y0 = _mm256_loadu_ps(b0 + i);
      __m256 y1 = _mm256_loadu_ps(b1 + i);
      dot0 = _mm256_fmadd_ps(x, y0, dot0);
      aa0 = _mm256_fmadd_ps(x, x, aa0);
      bb0 = _mm256_fmadd_ps(y0, y0, bb0);
      dot1 = _mm256_fmadd_ps(x, y1, dot1);
      aa1 = _mm256_fmadd_ps(x, x, aa1);
      bb1 = _mm256_fmadd_ps(y1, y1, bb1);
    }
    __m256 dots[2] = {dot0, dot1}, aas[2] = {aa0, aa1}, bbs[2] = {bb0, bb1};
    for (int k = 0; k < 2; ++k) {
      const float* y = b[j + k];
      float sd = reduce_in_order(dots[k]), sa = reduce_in_order(aas[k]), sb = reduce_in_order(bbs[k]);
      for (size_t i = chunks; i < n; ++i) {
        float t = a[i] * y[i];
        sd += t;
        float u = a[i] * a[i];
        sa += u;
        float v = y[i] * y[i];
        sb += v;
      }
      out[j + k] = cosine_from_sums(sd, sa, sb);
    }
  }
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
