// The bulk build's cuts of over-full layer-0 lists: replaying the
// heuristic from a list's known decisions must give exactly the graph that
// cutting every list in full gives. The cases aim at where a replay could
// go wrong: ties in distance (duplicate vectors, coarse grids), NaN
// values, ragged lengths, a cap too wide for the known decisions, the
// four metrics, and the parallel path with one worker.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vector/hnsw_build.h"
#include "vector/worker_pool.h"

using namespace quendal;

namespace {

enum class Shape {
  Clustered,   // around a few centres: the lists fill and are cut often
  Duplicates,  // every vector three times: equal distances everywhere
  Grid,        // values from {-1, 0, 1}: many equal distances
  WithNaN,     // one vector in 50 holds a NaN
  Ragged,      // lengths 5 to 8
};

struct Case {
  std::string name;
  Shape shape;
  VectorMetric metric;
  uint64_t m;
  size_t n;
};

VectorBatch make_batch(const Case& c) {
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  const size_t dim = 8;
  std::vector<std::vector<float>> centres(6, std::vector<float>(dim));
  for (auto& v : centres)
    for (float& x : v) x = 4.0f * unit(rng);
  VectorBatch b;
  std::vector<float> v(dim), prev;
  for (size_t i = 0; i < c.n; ++i) {
    const std::vector<float>& centre = centres[rng() % centres.size()];
    v.assign(dim, 0.0f);
    for (size_t j = 0; j < dim; ++j) v[j] = centre[j] + unit(rng);
    switch (c.shape) {
      case Shape::Clustered: break;
      case Shape::Duplicates:
        if (i % 3 != 0) v = prev;
        break;
      case Shape::Grid:
        for (float& x : v) x = float(int64_t(rng() % 3) - 1);
        break;
      case Shape::WithNaN:
        if (i % 50 == 7) v[i % dim] = std::nanf("");
        break;
      case Shape::Ragged: v.resize(5 + rng() % 4); break;
    }
    b.add(rng(), v);
    prev = v;
  }
  return b;
}

class ReplayedCuts : public testing::TestWithParam<Case> {};

TEST_P(ReplayedCuts, GiveTheGraphOfFullCuts) {
  const Case& c = GetParam();
  VectorBatch batch = make_batch(c);
  if (c.n >= kHnswParallelBuildMin) TEST_set_worker_count(1);
  auto replayed = hnsw_build(batch, c.m, 40, c.metric);
  TEST_full_cuts_only = true;
  auto full = hnsw_build(batch, c.m, 40, c.metric);
  TEST_full_cuts_only = false;
  TEST_set_worker_count(0);
  ASSERT_TRUE(replayed.ok() && full.ok());
  EXPECT_TRUE(same_graph(*replayed, *full));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayedCuts,
    testing::Values(Case{"ClusteredL2", Shape::Clustered, VectorMetric::L2, 4, 1500},
                    Case{"ClusteredCosine", Shape::Clustered, VectorMetric::Cosine, 6, 1500},
                    Case{"ClusteredDot", Shape::Clustered, VectorMetric::Dot, 4, 1500},
                    Case{"ClusteredL1", Shape::Clustered, VectorMetric::L1, 4, 1500},
                    Case{"DuplicatesL2", Shape::Duplicates, VectorMetric::L2, 4, 1500},
                    Case{"DuplicatesCosine", Shape::Duplicates, VectorMetric::Cosine, 4, 1500},
                    Case{"GridL2", Shape::Grid, VectorMetric::L2, 4, 1500},
                    Case{"GridL1", Shape::Grid, VectorMetric::L1, 5, 1500},
                    Case{"WithNaNCosine", Shape::WithNaN, VectorMetric::Cosine, 4, 1500},
                    Case{"WithNaNL2", Shape::WithNaN, VectorMetric::L2, 4, 1500},
                    Case{"RaggedCosine", Shape::Ragged, VectorMetric::Cosine, 4, 1500},
                    Case{"CapPastTheKnownBits", Shape::Clustered, VectorMetric::L2, 40, 1500},
                    Case{"ParallelOneWorker", Shape::Clustered, VectorMetric::Cosine, 8, kHnswParallelBuildMin}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
