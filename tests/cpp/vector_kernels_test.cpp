// Distance kernels: the vectorised path against the plain loops over the
// lengths that exercise chunk and tail, the metric table's fixed values,
// the Cosine zero/NaN/empty rules on both paths, the common-prefix rule,
// the forced scalar path, and the 8-bit squared-distance kernel.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "vector/distance_kernels.h"

using namespace quendal;

namespace {

// Runs f once with the vectorised kernels allowed (when the processor has
// them) and once with the scalar path forced.
template <typename F>
void on_both_paths(F&& f) {
  TEST_force_scalar_kernels(false);
  f("detected");
  TEST_force_scalar_kernels(true);
  f("scalar");
  TEST_force_scalar_kernels(false);
}

std::vector<float> random_vector(std::mt19937& rng, size_t n) {
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

bool near_relative(float a, float b) { return std::fabs(a - b) <= 1e-5f * std::max(1.0f, std::fabs(b)); }

class KernelLengths : public ::testing::TestWithParam<size_t> {};

TEST_P(KernelLengths, VectorisedEqualsScalarWithinRounding) {
  if (!simd_enabled()) GTEST_SKIP() << "no AVX2/FMA on this processor";
  std::mt19937 rng(GetParam() + 1);
  size_t n = GetParam();
  std::vector<float> a = random_vector(rng, n), b = random_vector(rng, n);
  EXPECT_TRUE(near_relative(dot_avx2(a.data(), b.data(), n), dot_scalar(a.data(), b.data(), n)));
  EXPECT_TRUE(near_relative(l2sq_avx2(a.data(), b.data(), n), l2sq_scalar(a.data(), b.data(), n)));
  EXPECT_TRUE(near_relative(cosine_avx2(a.data(), b.data(), n), cosine_scalar(a.data(), b.data(), n)));
}

INSTANTIATE_TEST_SUITE_P(ChunkAndTail, KernelLengths, ::testing::Values(0, 7, 8, 9, 16, 17, 1000));

struct MetricCase {
  VectorMetric metric;
  std::vector<float> a, b;
  float expected;
};

class MetricValues : public ::testing::TestWithParam<MetricCase> {};

TEST_P(MetricValues, OnBothPaths) {
  const MetricCase& c = GetParam();
  on_both_paths([&](const char* path) {
    EXPECT_NEAR(vector_distance(c.metric, c.a, c.b), c.expected, 1e-6f) << path;
    EXPECT_EQ(vector_distance(c.metric, c.a, c.b), vector_distance(c.metric, c.b, c.a)) << path;
  });
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Table, MetricValues,
    ::testing::Values(MetricCase{VectorMetric::L2, {0, 0}, {3, 4}, 25},
                      MetricCase{VectorMetric::Dot, {1, 2}, {3, 4}, -11},
                      MetricCase{VectorMetric::L1, {1, -1}, {-2, 3}, 7},
                      MetricCase{VectorMetric::Cosine, {0, 0, 0}, {1, 2, 3}, 1},
                      MetricCase{VectorMetric::Cosine, {1, kNaN}, {1, 1}, 2},
                      MetricCase{VectorMetric::Cosine, {kInf, 1}, {kInf, 1}, 2},
                      MetricCase{VectorMetric::Cosine, {}, {}, 1},
                      MetricCase{VectorMetric::L2, {}, {}, 0}, MetricCase{VectorMetric::Dot, {}, {}, 0},
                      MetricCase{VectorMetric::L1, {}, {}, 0},
                      // Lengths 3 and 2: the third value stays out of the
                      // sums and out of the Cosine norm.
                      MetricCase{VectorMetric::Cosine, {1, 0, 100}, {1, 0}, 0},
                      MetricCase{VectorMetric::L2, {1, 2, 100}, {1, 0}, 4},
                      MetricCase{VectorMetric::Dot, {1, 2, 100}, {1, 1}, -3},
                      MetricCase{VectorMetric::L1, {1, 2, 100}, {1, 0}, 2},
                      // Nine values: one chunk and a tail of one.
                      MetricCase{VectorMetric::Dot, {1, 1, 1, 1, 1, 1, 1, 1, 2}, {1, 1, 1, 1, 1, 1, 1, 1, 3}, -14}));

TEST(CosineKernel, ClampedToZeroAndTwo) {
  std::mt19937 rng(7);
  on_both_paths([&](const char* path) {
    for (int i = 0; i < 50; ++i) {
      std::vector<float> a = random_vector(rng, 37), neg = a;
      for (float& x : neg) x = -x;
      float self = vector_distance(VectorMetric::Cosine, a, a);
      float opposite = vector_distance(VectorMetric::Cosine, a, neg);
      EXPECT_GE(self, 0.0f) << path;
      EXPECT_NEAR(self, 0.0f, 1e-6f) << path;
      EXPECT_LE(opposite, 2.0f) << path;
      EXPECT_NEAR(opposite, 2.0f, 1e-6f) << path;
    }
  });
}

TEST(ProcessorTest, ForcedFalseTakesTheScalarPath) {
  TEST_force_scalar_kernels(true);
  EXPECT_FALSE(simd_enabled());
  // With more than one chunk the two paths add in different orders; the
  // scalar path's bits are the plain loop's.
  std::mt19937 rng(3);
  std::vector<float> a = random_vector(rng, 1000), b = random_vector(rng, 1000);
  EXPECT_EQ(vector_distance(VectorMetric::Dot, a, b), -dot_scalar(a.data(), b.data(), 1000));
  EXPECT_EQ(vector_distance(VectorMetric::L2, a, b), l2sq_scalar(a.data(), b.data(), 1000));
  EXPECT_EQ(vector_distance(VectorMetric::Cosine, a, b), cosine_scalar(a.data(), b.data(), 1000));
  EXPECT_EQ(vector_distance(VectorMetric::L1, a, b), l1_scalar(a.data(), b.data(), 1000));
  TEST_force_scalar_kernels(false);
}

TEST(ByteKernel, SquaredDistanceOfCodes) {
  std::vector<uint8_t> a = {0, 255}, b = {255, 0};
  EXPECT_EQ(u8_l2sq_scalar(a.data(), b.data(), 2), 130050u);
  std::vector<uint8_t> x(17), y(17);
  for (int i = 0; i < 17; ++i) {
    x[i] = uint8_t(i * 15);
    y[i] = uint8_t(255 - i * 7);
  }
  uint32_t scalar = u8_l2sq_scalar(x.data(), y.data(), 17);
  on_both_paths([&](const char* path) {
    EXPECT_EQ(u8_l2sq(a, b), 130050u) << path;
    EXPECT_EQ(u8_l2sq(x, x), 0u) << path;
    EXPECT_EQ(u8_l2sq(x, y), scalar) << path;
  });
  if (simd_enabled()) {
    EXPECT_EQ(u8_l2sq_avx2(x.data(), y.data(), 17), scalar);
  }
}

}  // namespace
