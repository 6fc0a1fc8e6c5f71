// The exact shape of built HNSW graphs, pinned by digests. A graph's
// levels, neighbour lists (members and order) and entry point follow from
// the data, the batch order and the tie rules of the searches; snapshots,
// EXPLAIN and every answer depend on them, so work on the speed of the
// builds and searches must leave them bit for bit as they were. Each case
// builds from a few thousand fixed pseudo-random vectors in clusters and
// compares a hash of the whole graph (or of a list of answers) with the
// value recorded when the digest was introduced: the serial bulk build,
// the parallel bulk build with one worker (the only deterministic
// parallel run), the one-at-a-time insertion, and k-nearest answers over
// a built graph. Both kernel paths have their own digests, because the
// plain loops and the AVX2 kernels add in different orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vector/distance_kernels.h"
#include "vector/hnsw_build.h"
#include "vector/hnsw_insert.h"
#include "vector/hnsw_search.h"
#include "vector/worker_pool.h"

using namespace quendal;

namespace {

uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Uniform in [-1, 1), from the top 24 bits: exact in a float.
float unit(uint64_t& state) { return float(int32_t(splitmix(state) >> 40) - (1 << 23)) / float(1 << 23); }

struct Data {
  std::vector<NodeId> ids;
  std::vector<std::vector<float>> vectors;
  std::vector<std::vector<float>> queries;
};

// n vectors of `dim` values around 12 centres, and 40 queries drawn alike.
// Ids are hashes, so that their order has nothing to do with the batch
// order.
Data make_data(size_t n, size_t dim, uint64_t seed) {
  uint64_t s = seed;
  std::vector<std::vector<float>> centres(12, std::vector<float>(dim));
  for (auto& c : centres)
    for (float& x : c) x = 3.0f * unit(s);
  auto draw = [&] {
    const std::vector<float>& c = centres[splitmix(s) % centres.size()];
    std::vector<float> v(dim);
    for (size_t i = 0; i < dim; ++i) v[i] = c[i] + unit(s) + unit(s);
    return v;
  };
  Data d;
  for (size_t i = 0; i < n; ++i) {
    d.ids.push_back(splitmix(s));
    d.vectors.push_back(draw());
  }
  for (int i = 0; i < 40; ++i) d.queries.push_back(draw());
  return d;
}

struct Fnv {
  uint64_t h = 14695981039346656037ull;
  void add(uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 1099511628211ull;
    }
  }
};

// Parameters, entry point, then every node in ascending id order with its
// lists, level 0 first, each in its order.
uint64_t graph_digest(const HnswGraph& g) {
  Fnv f;
  f.add(g.m);
  f.add(g.m_max0);
  uint64_t bits;
  std::memcpy(&bits, &g.level_mult, 8);
  f.add(bits);
  f.add(g.entry_point ? g.entry_point->id : ~0ull);
  f.add(g.entry_point ? g.entry_point->level : ~0ull);
  std::vector<NodeId> ids;
  g.nodes.for_each([&](NodeId id, const HnswLevels&) { ids.push_back(id); });
  std::sort(ids.begin(), ids.end());
  for (NodeId id : ids) {
    const HnswLevels& levels = *g.nodes.find(id);
    f.add(id);
    f.add(levels.size());
    for (const std::vector<NodeId>& list : levels) {
      f.add(list.size());
      for (NodeId x : list) f.add(x);
    }
  }
  return f.h;
}

VectorBatch batch_of(const Data& d) {
  VectorBatch b;
  for (size_t i = 0; i < d.ids.size(); ++i) b.add(d.ids[i], d.vectors[i]);
  return b;
}

VectorStore store_of(const Data& d) {
  VectorStore s;
  for (size_t i = 0; i < d.ids.size(); ++i) s.set(d.ids[i], d.vectors[i]);
  return s;
}

// The ids of k-nearest answers at two breadths, in answer order.
uint64_t answers_digest(const HnswGraph& g, const VectorStore& s, VectorMetric metric, const Data& d) {
  Fnv f;
  for (uint64_t ef : {10, 80})
    for (const std::vector<float>& q : d.queries)
      for (NodeId id : hnsw_knn(g, s, metric, q, 10, ef)) f.add(id);
  return f.h;
}

struct Digests {
  uint64_t serial_l2, serial_cosine, parallel_l2, parallel_answers, insertion_cosine, insertion_answers;
};

Digests compute_digests() {
  Digests out{};
  // 20 values: two 8-wide chunks and a tail of 4 on the AVX2 path.
  Data serial = make_data(3000, 20, 11);
  auto built = hnsw_build(batch_of(serial), 16, 100, VectorMetric::L2);
  EXPECT_TRUE(built.ok());
  EXPECT_FALSE(TEST_last_build_parallel);
  out.serial_l2 = graph_digest(*built);
  built = hnsw_build(batch_of(serial), 12, 60, VectorMetric::Cosine);
  EXPECT_TRUE(built.ok());
  out.serial_cosine = graph_digest(*built);

  Data parallel = make_data(kHnswParallelBuildMin, 20, 23);
  TEST_set_worker_count(1);
  built = hnsw_build(batch_of(parallel), 16, 80, VectorMetric::L2);
  TEST_set_worker_count(0);
  EXPECT_TRUE(built.ok());
  EXPECT_TRUE(TEST_last_build_parallel);
  out.parallel_l2 = graph_digest(*built);
  out.parallel_answers = answers_digest(*built, store_of(parallel), VectorMetric::L2, parallel);

  Data one = make_data(1200, 20, 37);
  VectorStore store;
  HnswGraph g = HnswGraph::with_m(8);
  for (size_t i = 0; i < one.ids.size(); ++i) {
    store.set(one.ids[i], one.vectors[i]);
    hnsw_insert_vector(g, one.ids[i], one.vectors[i], store, 60, VectorMetric::Cosine);
  }
  out.insertion_cosine = graph_digest(g);
  out.insertion_answers = answers_digest(g, store, VectorMetric::Cosine, one);
  return out;
}

void expect_digests(const Digests& got, const Digests& want) {
  EXPECT_EQ(got.serial_l2, want.serial_l2);
  EXPECT_EQ(got.serial_cosine, want.serial_cosine);
  EXPECT_EQ(got.parallel_l2, want.parallel_l2);
  EXPECT_EQ(got.parallel_answers, want.parallel_answers);
  EXPECT_EQ(got.insertion_cosine, want.insertion_cosine);
  EXPECT_EQ(got.insertion_answers, want.insertion_answers);
}

TEST(HnswDigest, PlainLoops) {
  TEST_force_scalar_kernels(true);
  Digests got = compute_digests();
  TEST_force_scalar_kernels(false);
  expect_digests(got, {1039906498007566600ull, 13824350553060037812ull, 6385494320965795814ull,
                       3425732406480517567ull, 14908781003900840576ull, 7183804237817991098ull});
}

TEST(HnswDigest, Avx2Kernels) {
  if (!simd_enabled()) GTEST_SKIP() << "no AVX2 and FMA on this processor";
  expect_digests(compute_digests(), {1963423353171684384ull, 13824350553060037812ull, 9427550365093932090ull,
                                     3425732406480517567ull, 14908781003900840576ull, 7183804237817991098ull});
}

}  // namespace
