// The copies that searches read instead of the graph and the store (the
// search image of a graph, the row image of a store) must never answer
// for a state they were not built from: after a change to the graph or to
// the store, answers are those of a walk over the graph and the store as
// they are now. A copied graph starts without an image, so its first
// searches walk the graph itself and serve as the reference.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "query/exec/vector_steps.h"
#include "vector/hnsw_insert.h"
#include "vector/hnsw_search.h"

using namespace quendal;

namespace {

std::vector<float> point(float x, float y) { return {x, y, 0.5f * x, 1.0f}; }

// 400 points on a spiral, inserted one at a time (ids 1 ... 400).
struct Field {
  VectorStore store;
  HnswGraph graph = HnswGraph::with_m(8);
  std::vector<float> first_200;
  Field() {
    for (int i = 0; i < 400; ++i) add(i + 1, point(float(i) * std::cos(0.1f * i), float(i) * std::sin(0.1f * i)));
  }
  void add(NodeId id, std::vector<float> v) {
    if (id == 200) first_200 = v;
    store.set(id, v);
    hnsw_insert_vector(graph, id, v, store, 40, VectorMetric::L2);
  }
};

// Answers of the graph (its image once built) against those of a fresh
// copy, whose first search walks the graph itself.
void expect_walk_answers(const Field& f) {
  for (int i = 0; i < 31; ++i) {
    // The last query sits where node 200 was first stored.
    std::vector<float> q = i < 30 ? point(float(7 * i), float(-5 * i)) : f.first_200;
    HnswGraph reference = f.graph;
    EXPECT_EQ(hnsw_knn(f.graph, f.store, VectorMetric::L2, q, 5, 10),
              hnsw_knn(reference, f.store, VectorMetric::L2, q, 5, 10));
  }
}

TEST(SearchImages, HnswImageFollowsGraphAndStoreChanges) {
  Field f;
  expect_walk_answers(f);  // the image is built on the way
  // A vector moved without the graph changing (a field with a graph but no
  // declared index): the walk measures the new vector.
  f.store.set(200, point(-3, 11));
  expect_walk_answers(f);
  std::vector<float> q = point(-3, 11);
  // An insertion and a removal change the graph.
  f.add(401, q);
  expect_walk_answers(f);
  EXPECT_EQ(hnsw_knn(f.graph, f.store, VectorMetric::L2, q, 1, 40), std::vector<NodeId>{401});
  hnsw_remove_node(f.graph, 401);
  expect_walk_answers(f);
  EXPECT_NE(hnsw_knn(f.graph, f.store, VectorMetric::L2, q, 1, 40), std::vector<NodeId>{401});
  // A vector of another length: the field has no image, answers stay.
  f.store.set(300, {1, 2, 3});
  expect_walk_answers(f);
}

TEST(SearchImages, ExhaustiveScanFollowsStoreChanges) {
  VectorStore store;
  for (int i = 0; i < 64; ++i) store.set(i + 1, {float(i), 0, 0, 0, 0, 0, 0, 0, 1});
  query::VectorField field{&store, nullptr, VectorMetric::L2, std::nullopt};
  query::Step::VectorNear step{"v", {10.2f, 0, 0, 0, 0, 0, 0, 0, 1}, 3};
  auto near = [&] {
    std::vector<uint64_t> list;
    query::vector_near(list, true, field, step);
    return list;
  };
  // Repeated scans (the second builds the row image) agree.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(near(), (std::vector<uint64_t>{11, 12, 10}));
  store.set(64, {10.3f, 0, 0, 0, 0, 0, 0, 0, 1});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(near(), (std::vector<uint64_t>{64, 11, 12}));
  // Equal distances keep the order of the scan on both paths; NaN last.
  store.set(2, {std::nanf(""), 0, 0, 0, 0, 0, 0, 0, 1});
  step.k = 64;
  std::vector<uint64_t> first = near(), second = near();
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.back(), 2u);
  // Vectors of different lengths: no image, the same answers.
  store.set(5, {10.2f, 0, 0});
  step.k = 2;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(near(), (std::vector<uint64_t>{5, 64}));
}

}  // namespace
