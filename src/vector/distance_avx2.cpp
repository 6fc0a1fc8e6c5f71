// The AVX2/FMA distance kernels. This translation unit alone is compiled
// with -mavx2 -mfma and with floating-point contraction off: the chunk
// loop fuses on purpose, the tail must not (each tail term is a separate
// multiply and add). Callers test simd_enabled() first.
//
// Hot paths: eight floats per step, one accumulator chain per sum,
// unaligned loads, no memory of their own.
#include <immintrin.h>

#include "common/prefetch.h"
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

// The lane sums of eight accumulators at once: out[j] is
// reduce_in_order(c[j]) bit for bit. The 8 x 8 transpose puts lane i of
// every accumulator in one vector, so seven vector adds sum the eight
// rows in the same order as the scalar reduction sums one.
inline __m256 reduce8_in_order(const __m256* c) {
  __m256 t0 = _mm256_unpacklo_ps(c[0], c[1]), t1 = _mm256_unpackhi_ps(c[0], c[1]);
  __m256 t2 = _mm256_unpacklo_ps(c[2], c[3]), t3 = _mm256_unpackhi_ps(c[2], c[3]);
  __m256 t4 = _mm256_unpacklo_ps(c[4], c[5]), t5 = _mm256_unpackhi_ps(c[4], c[5]);
  __m256 t6 = _mm256_unpacklo_ps(c[6], c[7]), t7 = _mm256_unpackhi_ps(c[6], c[7]);
  __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  // lane[i] holds lane i of c[0..7], in accumulator order.
  __m256 lane[8] = {
      _mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
      _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
      _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
      _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31)};
  __m256 s = lane[0];
  for (int i = 1; i < 8; ++i) s = _mm256_add_ps(s, lane[i]);
  return s;
}

// How far ahead of the eight rows in hand the row kernels ask for rows.
constexpr size_t kPrefetchRows = 16;

// The row-run form of a single kernel: eight rows per pass, one chain per
// row with the single kernel's steps (`step` per chunk of eight, `tail`
// per value past the last chunk), the query chunk loaded once for the
// eight, and the rows two blocks ahead asked for while these are summed.
// Hot loop: the exact scans spend their time here.
template <typename Step, typename Tail>
void rows_kernel(const float* a, const float* rows, size_t stride, size_t n, size_t count, float* out,
                 Step step, Tail tail, float (*single)(const float*, const float*, size_t)) {
  const size_t chunks = n / 8 * 8;
  size_t r = 0;
  for (; r + 8 <= count; r += 8) {
    const float* b = rows + r * stride;
    if (r + 8 + kPrefetchRows <= count) {
      const char* ahead = reinterpret_cast<const char*>(b + kPrefetchRows * stride);
      for (size_t at = 0; at < 8 * stride * sizeof(float); at += 64) prefetch_read(ahead + at);
    }
    // Eight named chains, so that they stay in registers.
    __m256 c0 = _mm256_setzero_ps(), c1 = c0, c2 = c0, c3 = c0, c4 = c0, c5 = c0, c6 = c0, c7 = c0;
    const float *b0 = b, *b1 = b0 + stride, *b2 = b1 + stride, *b3 = b2 + stride;
    const float *b4 = b3 + stride, *b5 = b4 + stride, *b6 = b5 + stride, *b7 = b6 + stride;
    for (size_t i = 0; i < chunks; i += 8) {
      __m256 x = _mm256_loadu_ps(a + i);
      c0 = step(x, _mm256_loadu_ps(b0 + i), c0);
      c1 = step(x, _mm256_loadu_ps(b1 + i), c1);
      c2 = step(x, _mm256_loadu_ps(b2 + i), c2);
      c3 = step(x, _mm256_loadu_ps(b3 + i), c3);
      c4 = step(x, _mm256_loadu_ps(b4 + i), c4);
      c5 = step(x, _mm256_loadu_ps(b5 + i), c5);
      c6 = step(x, _mm256_loadu_ps(b6 + i), c6);
      c7 = step(x, _mm256_loadu_ps(b7 + i), c7);
    }
    const __m256 c[8] = {c0, c1, c2, c3, c4, c5, c6, c7};
    alignas(32) float sums[8];
    _mm256_store_ps(sums, reduce8_in_order(c));
    for (int j = 0; j < 8; ++j) {
      float s = sums[j];
      for (size_t i = chunks; i < n; ++i) s = tail(s, a[i], b[j * stride + i]);
      out[r + j] = s;
    }
  }
  for (; r < count; ++r) out[r] = single(a, rows + r * stride, n);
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

void dot_avx2_rows(const float* a, const float* rows, size_t stride, size_t n, size_t count, float* out) {
  rows_kernel(
      a, rows, stride, n, count, out, [](__m256 x, __m256 y, __m256 acc) { return _mm256_fmadd_ps(x, y, acc); },
      [](float s, float x, float y) {
        float t = x * y;
        return s + t;
      },
      dot_avx2);
}

void l2sq_avx2_rows(const float* a, const float* rows, size_t stride, size_t n, size_t count, float* out) {
  rows_kernel(
      a, rows, stride, n, count, out,
      [](__m256 x, __m256 y, __m256 acc) {
        __m256 d = _mm256_sub_ps(x, y);
        return _mm256_fmadd_ps(d, d, acc);
      },
      [](float s, float x, float y) {
        float d = x - y;
        float t = d * d;
        return s + t;
      },
      l2sq_avx2);
}

void cosine_from_norms_avx2(const float* dots, float na, const float* nb, size_t count, float* out) {
  const __m256 one = _mm256_set1_ps(1.0f), minus_one = _mm256_set1_ps(-1.0f), zero = _mm256_setzero_ps();
  const __m256 a = _mm256_set1_ps(na);
  size_t r = 0;
  for (; r + 8 <= count; r += 8) {
    __m256 b = _mm256_loadu_ps(nb + r);
    __m256 c = _mm256_div_ps(_mm256_loadu_ps(dots + r), _mm256_mul_ps(a, b));
    c = _mm256_blendv_ps(minus_one, c, _mm256_cmp_ps(c, minus_one, _CMP_GE_OQ));  // a NaN too
    c = _mm256_blendv_ps(c, one, _mm256_cmp_ps(c, one, _CMP_GT_OQ));
    __m256 d = _mm256_sub_ps(one, c);
    __m256 no_norm = _mm256_or_ps(_mm256_cmp_ps(a, zero, _CMP_EQ_OQ), _mm256_cmp_ps(b, zero, _CMP_EQ_OQ));
    _mm256_storeu_ps(out + r, _mm256_blendv_ps(d, one, no_norm));
  }
  for (; r < count; ++r) out[r] = cosine_from_norms(dots[r], na, nb[r]);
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
