// HNSW walks and builds: the layer search's and the neighbour selection's
// edge cases on hand-made graphs, the k-nearest breadth rule, insertion one
// at a time (re-puts and removals included), and the bulk builds: path
// choice, determinism with one worker, failure, link caps, recall against
// brute force, and ragged vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "vector/distance_kernels.h"
#include "vector/hnsw_build.h"
#include "vector/hnsw_insert.h"
#include "vector/hnsw_search.h"
#include "vector/worker_pool.h"

using namespace quendal;

namespace {

VectorStore store_of(std::vector<std::pair<NodeId, std::vector<float>>> items) {
  VectorStore s;
  for (auto& [id, v] : items) s.set(id, std::move(v));
  return s;
}

std::vector<NodeId> ids_of(const std::vector<Scored<NodeId>>& r) {
  std::vector<NodeId> ids;
  for (auto& s : r) ids.push_back(s.id);
  return ids;
}

// A chain on layer 0: 1 - 2 - 3 - 4, points on a line at x = id.
struct Chain {
  IdMap<HnswLevels> nodes;
  VectorStore vectors = store_of({{1, {1}}, {2, {2}}, {3, {3}}, {4, {4}}});
  Chain() {
    nodes[1] = {{2}};
    nodes[2] = {{1, 3, 3}};
    nodes[3] = {{2, 4}};
    nodes[4] = {{3}};
  }
};

TEST(SearchLayer, EdgeCases) {
  Chain c;
  std::vector<float> q = {4};
  // Breadth covers everything reachable: all four, nearest first.
  EXPECT_EQ(ids_of(search_layer(VectorMetric::L2, c.nodes, q, 1, 10, 0, c.vectors)),
            (std::vector<NodeId>{4, 3, 2, 1}));
  // ef 0 behaves as ef 1.
  EXPECT_EQ(search_layer(VectorMetric::L2, c.nodes, q, 1, 0, 0, c.vectors).size(), 1u);
  // A layer above the entry's level, or an entry outside the graph: the
  // entry alone, with its distance.
  auto above = search_layer(VectorMetric::L2, c.nodes, q, 2, 5, 3, c.vectors);
  ASSERT_EQ(above.size(), 1u);
  EXPECT_EQ(above[0].id, 2u);
  EXPECT_EQ(above[0].dist, 4.0f);
  c.vectors.set(9, {9});
  EXPECT_EQ(ids_of(search_layer(VectorMetric::L2, c.nodes, q, 9, 5, 0, c.vectors)), std::vector<NodeId>{9});
  // An entry without a vector: nothing.
  c.vectors.erase(1);
  EXPECT_TRUE(search_layer(VectorMetric::L2, c.nodes, q, 1, 5, 0, c.vectors).empty());
  // A neighbour without a vector is neither returned nor expanded.
  Chain d;
  d.vectors.erase(3);
  EXPECT_EQ(ids_of(search_layer(VectorMetric::L2, d.nodes, q, 1, 10, 0, d.vectors)),
            (std::vector<NodeId>{2, 1}));
  // A dangling link (to a node no longer in the graph) is skipped.
  Chain e;
  e.nodes.erase(3);
  EXPECT_EQ(ids_of(search_layer(VectorMetric::L2, e.nodes, q, 1, 10, 0, e.vectors)),
            (std::vector<NodeId>{2, 1}));
}

TEST(VectorStoreReads, CopyAndCosineDistance) {
  VectorStore s = store_of({{1, {1, 0, 5}}, {2, {0, 0}}});
  EXPECT_EQ(vector_store_get(s, 1), (std::vector<float>{1, 0, 5}));
  EXPECT_FALSE(vector_store_get(s, 3).has_value());
  EXPECT_FALSE(cosine_distance_to(s, std::vector<float>{1, 0}, 3).has_value());
  // Common prefix: the stored vector's third value stays out.
  EXPECT_EQ(cosine_distance_to(s, std::vector<float>{2, 0}, 1), (std::pair<NodeId, float>{1, 0.0f}));
  EXPECT_EQ(cosine_distance_to(s, std::vector<float>{2, 0}, 2), (std::pair<NodeId, float>{2, 1.0f}));
  EXPECT_EQ(cosine_distance_to(s, std::vector<float>{NAN, 1}, 1), (std::pair<NodeId, float>{1, 2.0f}));
}

TEST(SearchLayer, EqualDistanceAtTheBoundIsNotAdmitted) {
  // From entry 1 at distance 1, with ef 1: neighbour 3 is as far as the
  // entry and stays out.
  IdMap<HnswLevels> nodes;
  nodes[1] = {{3}};
  nodes[3] = {{1}};
  VectorStore v = store_of({{1, {1}}, {3, {-1}}});
  auto r = search_layer(VectorMetric::L2, nodes, std::vector<float>{0}, 1, 1, 0, v);
  EXPECT_EQ(ids_of(r), std::vector<NodeId>{1});
}

TEST(SelectNeighbors, HeuristicAndFallback) {
  VectorStore v = store_of({{1, {10, 0}}, {2, {10, 0.1f}}, {3, {10, 0.2f}}, {4, {0, 10}}});
  std::vector<Scored<NodeId>> cands = {{1, 100}, {2, 100.01f}, {5, 100.02f}, {3, 100.04f}, {4, 100}};
  // m at least the count: every candidate, vector or not, as given.
  EXPECT_EQ(select_neighbors(VectorMetric::L2, cands, 5, v), (std::vector<NodeId>{1, 2, 5, 3, 4}));
  // The cluster 1, 2, 3 is nearer to 1 than to the base: 4 is taken
  // before the set-aside 2; 5 has no vector and never appears.
  EXPECT_EQ(select_neighbors(VectorMetric::L2, cands, 2, v), (std::vector<NodeId>{1, 4}));
  EXPECT_EQ(select_neighbors(VectorMetric::L2, cands, 3, v), (std::vector<NodeId>{1, 4, 2}));
  std::vector<Scored<NodeId>> cluster = {{1, 100}, {2, 100.01f}, {5, 1}, {3, 100.04f}};
  EXPECT_EQ(select_neighbors(VectorMetric::L2, cluster, 2, v), (std::vector<NodeId>{1, 2}));
  EXPECT_TRUE(select_neighbors(VectorMetric::L2, cluster, 0, v).empty());
}

std::vector<std::pair<uint64_t, uint64_t>> g_spied;
void spy(uint64_t ef, uint64_t layer) { g_spied.push_back({ef, layer}); }

TEST(KnnSearch, LayerZeroBreadth) {
  VectorStore v = store_of({{1, {1, 0}}, {2, {0, 1}}});
  HnswGraph g = hnsw_build_by_insertion(v, VectorMetric::Cosine);
  struct Case {
    uint64_t k;
    std::optional<uint64_t> ef;
    uint64_t expected;
  };
  TEST_knn_search_spy = spy;
  for (Case c : {Case{5, {}, 50}, Case{20, {}, 60}, Case{100, 10, 100}, Case{17, {}, 51}, Case{3, 0, 3}}) {
    g_spied.clear();
    hnsw_knn(g, v, VectorMetric::Cosine, std::vector<float>{1, 0}, c.k, c.ef);
    ASSERT_FALSE(g_spied.empty());
    EXPECT_EQ(g_spied.back(), (std::pair<uint64_t, uint64_t>{c.expected, 0})) << c.k;
  }
  TEST_knn_search_spy = nullptr;
  EXPECT_EQ(knn_ef(UINT64_MAX / 2, std::nullopt), UINT64_MAX);
  EXPECT_TRUE(hnsw_knn(g, v, VectorMetric::Cosine, std::vector<float>{1, 0}, 0, {}).empty());
}

std::vector<std::vector<float>> random_vectors(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out)
    for (float& x : v) x = g(rng);
  return out;
}

std::vector<NodeId> brute_force(const VectorStore& s, VectorMetric metric, std::span<const float> q, size_t k) {
  std::vector<Scored<NodeId>> all;
  s.for_each([&](NodeId id, const std::vector<float>& v) { all.push_back({id, vector_distance(metric, q, v)}); });
  std::stable_sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.dist < b.dist; });
  all.resize(std::min(k, all.size()));
  return ids_of(all);
}

double recall_at_10(const HnswGraph& g, const VectorStore& s, VectorMetric metric, uint64_t ef, uint32_t seed) {
  auto queries = random_vectors(30, 16, seed);
  size_t hits = 0;
  for (auto& q : queries) {
    auto truth = brute_force(s, metric, q, 10);
    auto got = hnsw_knn(g, s, metric, q, 10, ef);
    std::set<NodeId> t(truth.begin(), truth.end());
    for (NodeId id : got) hits += t.count(id);
  }
  return double(hits) / (10.0 * queries.size());
}

VectorStore random_store(size_t n, size_t dim, uint32_t seed) {
  VectorStore s;
  auto vs = random_vectors(n, dim, seed);
  for (size_t i = 0; i < n; ++i) s.set(NodeId(i * 2654435761u + 17), vs[i]);
  return s;
}

// Every list within its cap, no node listing itself, neighbours in the
// graph, and the entry at the highest level.
void expect_graph_invariants(const HnswGraph& g) {
  uint64_t highest = 0;
  g.nodes.for_each([&](NodeId id, const HnswLevels& levels) {
    ASSERT_FALSE(levels.empty());
    highest = std::max<uint64_t>(highest, levels.size() - 1);
    for (size_t l = 0; l < levels.size(); ++l) {
      EXPECT_LE(levels[l].size(), l == 0 ? g.m_max0 : g.m);
      for (NodeId n : levels[l]) {
        EXPECT_NE(n, id);
        EXPECT_NE(g.nodes.find(n), nullptr);
      }
    }
  });
  if (g.nodes.empty()) return;
  ASSERT_TRUE(g.entry_point.has_value());
  EXPECT_EQ(g.entry_point->level, highest);
  EXPECT_EQ(g.nodes.find(g.entry_point->id)->size() - 1, highest);
}

TEST(HnswInsert, OneAndTwoVectors) {
  VectorStore one = store_of({{0, {1, 2}}});
  HnswGraph g = hnsw_build_by_insertion(one, VectorMetric::Cosine);
  EXPECT_EQ(g.entry_point, (HnswEntry{0, 1}));
  EXPECT_EQ(*g.nodes.find(0), HnswLevels(2));
  VectorStore two = store_of({{0, {1, 2}}, {5, {2, 1}}});
  g = HnswGraph::with_m(16);
  hnsw_insert_vector(g, 0, *two.find(0), two, 200, VectorMetric::Cosine);
  hnsw_insert_vector(g, 5, *two.find(5), two, 200, VectorMetric::Cosine);
  size_t shared = g.nodes.find(5)->size();
  for (size_t l = 0; l < shared; ++l) {
    EXPECT_EQ((*g.nodes.find(5))[l], std::vector<NodeId>{0});
    EXPECT_EQ((*g.nodes.find(0))[l], std::vector<NodeId>{5});
  }
}

TEST(HnswInsert, RecallInvariantsRePutsAndRemovals) {
  VectorStore s = random_store(600, 16, 1);
  for (VectorMetric metric : {VectorMetric::Cosine, VectorMetric::L2, VectorMetric::Dot, VectorMetric::L1}) {
    HnswGraph g = hnsw_build_by_insertion(s, metric);
    expect_graph_invariants(g);
    EXPECT_GE(recall_at_10(g, s, metric, 100, 99), 0.9) << vector_metric_name(metric);
  }
  // Re-putting every vector in turn (the entry point included) keeps the
  // graph whole: the search still finds 10.
  HnswGraph g = hnsw_build_by_insertion(s, VectorMetric::Cosine);
  std::vector<NodeId> ids;
  s.for_each([&](NodeId id, const std::vector<float>&) { ids.push_back(id); });
  std::vector<float> q = random_vectors(1, 16, 5)[0];
  for (size_t i = 0; i < 50; ++i) {
    NodeId id = i == 0 ? g.entry_point->id : ids[i];
    hnsw_insert_vector(g, id, *s.find(id), s, 200, VectorMetric::Cosine);
    ASSERT_EQ(hnsw_knn(g, s, VectorMetric::Cosine, q, 10, {}).size(), 10u) << i;
  }
  expect_graph_invariants(g);
  // Removing half the nodes (vectors too) leaves dangling links that every
  // walk skips.
  for (size_t i = 0; i < ids.size(); i += 2) {
    hnsw_remove_node(g, ids[i]);
    s.erase(ids[i]);
  }
  for (auto& query : random_vectors(20, 16, 8))
    for (NodeId id : hnsw_knn(g, s, VectorMetric::Cosine, query, 10, {})) EXPECT_NE(s.find(id), nullptr);
  hnsw_insert_vector(g, 12345, std::vector<float>(16, 1.0f), s, 200, VectorMetric::Cosine);
}

TEST(HnswInsert, DotFindsTheGreatestProductFirst) {
  VectorStore s = store_of({{1, {1, 0}}, {2, {5, 0}}, {3, {-3, 0}}, {4, {2, 0}}});
  HnswGraph g = hnsw_build_by_insertion(s, VectorMetric::Dot);
  EXPECT_EQ(hnsw_knn(g, s, VectorMetric::Dot, std::vector<float>{1, 0}, 4, {}),
            (std::vector<NodeId>{2, 4, 1, 3}));
}

VectorBatch batch_of(const VectorStore& s) { return *batch_from_store(s); }

TEST(HnswBuild, SmallBatchesAndLevels) {
  VectorStore empty;
  auto g = hnsw_build(batch_of(empty), 16, 200, VectorMetric::Cosine);
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE(same_graph(*g, HnswGraph::with_m(16)));
  VectorBatch b;
  b.add(0, std::vector<float>{1, 2});
  g = hnsw_build(b, 16, 200, VectorMetric::Cosine);
  EXPECT_EQ(g->entry_point, (HnswEntry{0, 1}));  // id 0 at position 0: level 1
  g = hnsw_build(b, 0, 200, VectorMetric::Cosine);  // M below 2 counts as 2
  EXPECT_EQ(g->m, 2u);
  EXPECT_EQ(g->entry_point, (HnswEntry{0, 4}));
  VectorBatch c;
  c.add(1, std::vector<float>{1, 2});
  c.add(0, std::vector<float>{2, 1});  // id 0 at position 1: level 0
  g = hnsw_build(c, 16, 200, VectorMetric::Cosine);
  EXPECT_EQ(g->nodes.find(0)->size(), 1u);
}

TEST(HnswBuild, SerialBelowTheThresholdParallelFromIt) {
  for (size_t n : {kHnswParallelBuildMin - 1, kHnswParallelBuildMin}) {
    VectorStore s = random_store(n, 16, 2);
    auto g = hnsw_build(batch_of(s), 16, 200, VectorMetric::Cosine);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(TEST_last_build_parallel, n >= kHnswParallelBuildMin);
    EXPECT_EQ(g->nodes.size(), n);
    EXPECT_GE(recall_at_10(*g, s, VectorMetric::Cosine, 200, 77), 0.9);
  }
}

// Separated clusters: a build that cut neighbour lists by nearness alone
// would drop every link between clusters, and searches starting in the
// wrong one would never leave it.
TEST(HnswBuild, ClusteredDataStaysConnected) {
  std::mt19937 rng(11);
  std::normal_distribution<float> g(0.0f, 1.0f);
  auto centres = random_vectors(60, 16, 12);
  VectorStore s;
  for (size_t i = 0; i < kHnswParallelBuildMin; ++i) {
    std::vector<float> v = centres[i % centres.size()];
    for (float& x : v) x = 4.0f * x + 0.5f * g(rng);
    s.set(NodeId(i + 1), v);
  }
  auto graph = hnsw_build(batch_of(s), 16, 100, VectorMetric::Cosine);
  ASSERT_TRUE(graph.ok());
  size_t hits = 0;
  for (size_t i = 0; i < 60; ++i) {
    std::vector<float> q = centres[i];
    for (float& x : q) x = 4.0f * x + 0.5f * g(rng);
    auto truth = brute_force(s, VectorMetric::Cosine, q, 10);
    std::set<NodeId> t(truth.begin(), truth.end());
    for (NodeId id : hnsw_knn(*graph, s, VectorMetric::Cosine, q, 10, 50)) hits += t.count(id);
  }
  EXPECT_GE(double(hits) / 600.0, 0.95);
}

TEST(HnswBuild, OneWorkerIsDeterministicAndWithinCaps) {
  VectorStore s = random_store(kHnswParallelBuildMin, 8, 3);
  VectorBatch b = batch_of(s);
  TEST_set_worker_count(1);
  auto first = hnsw_build(b, 16, 64, VectorMetric::L2);
  auto second = hnsw_build(b, 16, 64, VectorMetric::L2);
  TEST_set_worker_count(4);
  auto many = hnsw_build(b, 16, 64, VectorMetric::L2);
  TEST_set_worker_count(0);
  ASSERT_TRUE(first.ok() && second.ok() && many.ok());
  EXPECT_TRUE(same_graph(*first, *second));
  expect_graph_invariants(*first);
  // Levels never depend on the scheduling.
  EXPECT_EQ(first->entry_point->level, many->entry_point->level);
  first->nodes.for_each([&](NodeId id, const HnswLevels& l) { EXPECT_EQ(many->nodes.find(id)->size(), l.size()); });
}

TEST(HnswBuild, FailedInsertionFailsTheBuild) {
  for (size_t n : {size_t(100), kHnswParallelBuildMin}) {
    VectorStore s = random_store(n, 4, 4);
    TEST_fail_insert_position = uint32_t(n / 2);
    auto g = hnsw_build(batch_of(s), 16, 32, VectorMetric::Cosine);
    TEST_fail_insert_position = UINT32_MAX;
    EXPECT_FALSE(g.ok()) << n;
  }
}

TEST(HnswBuild, RaggedVectorsCompareTheirCommonPrefix) {
  VectorStore s;
  auto vs = random_vectors(300, 3, 6);
  for (size_t i = 0; i < vs.size(); ++i) {
    if (i % 3 == 0) vs[i].resize(2);
    if (i % 7 == 0) vs[i].clear();
    s.set(i + 1, vs[i]);
  }
  for (VectorMetric metric : {VectorMetric::Cosine, VectorMetric::L2}) {
    auto g = hnsw_build(batch_of(s), 16, 100, metric);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g->nodes.size(), 300u);
    EXPECT_EQ(hnsw_knn(*g, s, metric, std::vector<float>{1, 0, 0}, 5, {}).size(), 5u);
  }
}

TEST(SelectNeighborsIndexed, HeuristicOverPositions) {
  VectorBatch b;
  for (auto v : {std::vector<float>{10, 0}, {10, 0.1f}, {0, 10}}) b.add(0, v);
  std::vector<Scored<uint32_t>> pairs = {{0, 100}, {1, 100.01f}, {2, 100.02f}};
  EXPECT_EQ(select_neighbors_indexed(VectorMetric::L2, pairs, 2, b), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(select_neighbors_indexed(VectorMetric::L2, pairs, 3, b), (std::vector<uint32_t>{0, 1, 2}));
}

}  // namespace
