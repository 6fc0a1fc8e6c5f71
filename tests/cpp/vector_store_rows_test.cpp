// The vector store's rows and kept norms: vectors of the common length
// live as rows, others in the side map, and moves between the two (a
// re-put with another length, a removal that moves the last row into the
// hole) keep every lookup and the iteration right. A Cosine distance from
// kept norms must have the full kernel's bits on both kernel paths, or a
// graph built or searched through them would differ from one built
// without; a switch of kernel path sums the norms again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "vector/distance_kernels.h"
#include "vector/vector_store.h"

using namespace quendal;

namespace {

std::vector<float> random_vector(std::mt19937& rng, size_t n) {
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Every lookup and the iteration against a plain map of what was stored.
void expect_holds(const VectorStore& s, const std::map<NodeId, std::vector<float>>& want) {
  EXPECT_EQ(s.size(), want.size());
  std::map<NodeId, std::vector<float>> seen;
  s.for_each([&](NodeId id, std::span<const float> v) {
    EXPECT_TRUE(seen.emplace(id, std::vector<float>(v.begin(), v.end())).second) << id;
  });
  EXPECT_EQ(seen, want);
  for (const auto& [id, v] : want) {
    VectorPtr got = s.find(id);
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(std::vector<float>(got->begin(), got->end()), v);
    if (const uint32_t* r = s.row_of(id)) {
      EXPECT_EQ(s.row_ids()[*r], id);
      EXPECT_EQ(v.size(), s.width());
    }
  }
}

TEST(VectorStoreRows, RowsAndOtherLengthsThroughReputsAndRemovals) {
  std::mt19937 rng(5);
  VectorStore s;
  std::map<NodeId, std::vector<float>> want;
  auto put = [&](NodeId id, size_t n) {
    std::vector<float> v = random_vector(rng, n);
    want[id] = v;
    s.set(id, v);
  };
  for (NodeId id = 1; id <= 40; ++id) put(id * 7, id % 5 == 0 ? 3 : 12);
  EXPECT_EQ(s.width(), 12u);
  EXPECT_EQ(s.rows(), 32u);
  EXPECT_FALSE(s.uniform());
  expect_holds(s, want);
  put(14, 3);   // a row becomes a side vector
  put(35, 12);  // a side vector becomes a row
  put(21, 12);  // a row in place
  expect_holds(s, want);
  for (NodeId id : {7u, 280u, 35u, 70u, 999u}) {
    EXPECT_EQ(s.erase(id), want.erase(id) == 1) << id;
    expect_holds(s, want);
  }
  EXPECT_EQ(s.find(7), nullptr);
  // Emptied of rows, the store takes the next length as its own.
  std::vector<NodeId> all;
  for (const auto& [id, v] : want) all.push_back(id);
  for (NodeId id : all) s.erase(id);
  want.clear();
  put(5, 0);
  put(6, 0);
  put(8, 4);
  EXPECT_EQ(s.width(), 0u);
  expect_holds(s, want);
  // A copy holds the same and lives on its own.
  VectorStore copy = s;
  s.erase(5);
  EXPECT_TRUE(copy.find(5));
  EXPECT_FALSE(s.find(5));
}

TEST(VectorStoreRows, KeptNormsGiveTheFullCosineBitsOnBothPaths) {
  for (bool scalar : {false, true}) {
    TEST_force_scalar_kernels(scalar);
    std::mt19937 rng(9);
    for (size_t dim : {1, 7, 8, 20, 128, 131}) {
      VectorStore s;
      for (NodeId id = 0; id < 16; ++id) s.set(id, random_vector(rng, dim));
      // A zero vector: distance 1 whatever the other.
      s.set(16, std::vector<float>(dim, 0.0f));
      ASSERT_TRUE(s.norms_current());
      std::vector<float> q = random_vector(rng, dim);
      float qn = vector_norm_n(q.data(), dim);
      for (uint32_t r = 0; r < s.rows(); ++r) {
        float full = distance_n<VectorMetric::Cosine>(q.data(), s.row(r), dim);
        EXPECT_EQ(bits(cosine_normed(q.data(), qn, s.row(r), s.norms()[r], dim)), bits(full)) << dim;
      }
      for (uint32_t r = 0; r + 4 <= s.rows(); r += 4) {
        const float* rows[4] = {s.row(r), s.row(r + 1), s.row(r + 2), s.row(r + 3)};
        float d[4];
        cosine_normed_x4(q.data(), qn, rows, s.norms() + r, dim, d);
        for (int j = 0; j < 4; ++j)
          EXPECT_EQ(bits(d[j]), bits(distance_n<VectorMetric::Cosine>(q.data(), rows[j], dim))) << dim;
      }
    }
  }
  TEST_force_scalar_kernels(false);
}

TEST(VectorStoreRows, NormsFollowASwitchOfKernelPath) {
  std::mt19937 rng(3);
  VectorStore s;
  for (NodeId id = 0; id < 8; ++id) s.set(id, random_vector(rng, 21));
  const bool had_simd = simd_enabled();
  TEST_force_scalar_kernels(true);
  EXPECT_EQ(s.norms_current(), !had_simd);
  s.set(100, random_vector(rng, 21));  // a write sums every norm on the path in use
  EXPECT_TRUE(s.norms_current());
  for (uint32_t r = 0; r < s.rows(); ++r)
    EXPECT_EQ(bits(s.norms()[r]), bits(std::sqrt(sumsq_scalar(s.row(r), 21))));
  TEST_force_scalar_kernels(false);
  if (simd_enabled()) {
    EXPECT_FALSE(s.norms_current());
  }
}

}  // namespace
