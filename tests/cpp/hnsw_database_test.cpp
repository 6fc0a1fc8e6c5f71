// HNSW indexes held by a Database: the bulk build's records and refusals,
// a failed build leaving the old graph, graphs following put_vector and
// remove, the restore of stored records (sound ones installed, others
// rebuilt, none able to hang a query), and the VectorNear and
// SortByVector steps of the pipeline.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/hash.h"
#include "hnsw_graph_text.h"
#include "lib/database.h"
#include "query/exec/pipeline.h"
#include "vector/hnsw_build.h"
#include "lib/test_hooks.h"

using namespace quendal;
using namespace quendal::query;

namespace {

void fill(Database& db, size_t n, std::string_view collection = "docs") {
  for (size_t i = 0; i < n; ++i) {
    std::string key = std::string(collection) + "/n" + std::to_string(i);
    ASSERT_TRUE(db.put(key, R"({"_collection":")" + std::string(collection) + R"("})").ok());
    ASSERT_TRUE(db.put_vector(key, "emb", {float(i % 7), float(i % 5) - 2.0f, 1.0f}).ok());
  }
}

std::vector<uint64_t> run(const Database& db, std::vector<Step> plan) {
  auto r = run_steps(db, plan);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : std::vector<uint64_t>{};
}

TEST(HnswDatabase, BuildRecordsGraphParametersAndMetric) {
  Database db;
  fill(db, 30);
  Status missing = db.build_hnsw_with_params("x", 16, 200, VectorMetric::Cosine);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "no vectors stored for field 'x'");
  EXPECT_TRUE(db.view().hnsw_graphs().empty());
  ASSERT_TRUE(db.build_hnsw_with_params("emb", 8, 40, VectorMetric::Dot).ok());
  ASSERT_TRUE(db.build_hnsw_with_params("emb", 1, 50, VectorMetric::L2).ok());
  EXPECT_EQ(db.view().hnsw_graphs().at("emb").m, 2u);
  EXPECT_EQ(TestHooks::hnsw_params(db).at("emb").m, 1u);  // as passed
  EXPECT_EQ(TestHooks::hnsw_params(db).at("emb").ef_construction, 50u);
  EXPECT_EQ(db.hnsw_metric("emb"), VectorMetric::L2);
  EXPECT_EQ(db.view().hnsw_graphs().at("emb").nodes.size(), 30u);
  // An empty store builds an empty graph.
  db.vector_store_mut("blank");
  ASSERT_TRUE(db.build_hnsw_with_params("blank", 16, 200, VectorMetric::Cosine).ok());
  EXPECT_FALSE(db.view().hnsw_graphs().at("blank").entry_point.has_value());
}

TEST(HnswDatabase, FailedBuildLeavesTheOldGraph) {
  Database db;
  fill(db, 40);
  ASSERT_TRUE(db.build_hnsw_with_params("emb", 16, 200, VectorMetric::Cosine).ok());
  const HnswGraph before = db.view().hnsw_graphs().at("emb");
  TEST_fail_insert_position = 20;
  Status failed = db.build_hnsw_with_params("emb", 4, 10, VectorMetric::L1);
  TEST_fail_insert_position = UINT32_MAX;
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(same_graph(db.view().hnsw_graphs().at("emb"), before));
  EXPECT_EQ(db.hnsw_metric("emb"), VectorMetric::Cosine);
  EXPECT_EQ(TestHooks::hnsw_params(db).at("emb").m, 16u);
}

TEST(HnswDatabase, GraphFollowsPutVectorAndRemove) {
  Database db;
  fill(db, 20);
  ASSERT_TRUE(db.put_vector("docs/n0", "plain", {1, 2}).ok());
  EXPECT_TRUE(db.view().hnsw_graphs().empty());  // no index, no graph
  ASSERT_TRUE(db.build_hnsw_with_params("emb", 16, 200, VectorMetric::Cosine).ok());
  ASSERT_TRUE(db.put_vector("orphan", "emb", {9, 9, 9}).ok());  // a key without a node
  const HnswGraph& g = db.view().hnsw_graphs().at("emb");
  EXPECT_NE(g.nodes.find(seahash("orphan")), nullptr);
  EXPECT_EQ(TestHooks::vector_keys(db).find(seahash("orphan")) ? *TestHooks::vector_keys(db).find(seahash("orphan")) : "", "orphan");
  db.remove("docs/n3");
  EXPECT_EQ(g.nodes.find(seahash("docs/n3")), nullptr);
  g.nodes.for_each([&](NodeId, const HnswLevels& levels) {
    for (const auto& list : levels)
      for (NodeId n : list) EXPECT_NE(n, seahash("docs/n3"));
  });
  EXPECT_GT(db.memory_report()[4].bytes, 0u);
  EXPECT_EQ(db.memory_report()[4].name, "hnsw_graph (fat)");
}

HnswGraph broken_graph(const char* text) {
  auto g = test_support::deserialize_hnsw_graph(text);
  EXPECT_TRUE(g.ok());
  return std::move(*g);
}

TEST(HnswDatabase, RestoreInstallsSoundRecordsAndRebuildsTheRest) {
  Database db;
  fill(db, 30);
  NodeId a = seahash("docs/n1"), b = seahash("docs/n2");
  std::string sound = R"({"m":16,"m_max0":32,"level_mult":0.36067376022224085,"nodes":{")" + std::to_string(a) +
                      R"(":[[)" + std::to_string(b) + R"(]],")" + std::to_string(b) + R"(":[[)" + std::to_string(a) +
                      R"(]]},"entry_point":[)" + std::to_string(a) + ",0]}";
  db.restore_hnsw_record("emb", 1, 16, 200, VectorMetric::L2, broken_graph(sound.c_str()));
  EXPECT_EQ(db.view().hnsw_graphs().at("emb").nodes.size(), 2u);  // as read
  EXPECT_EQ(db.hnsw_metric("emb"), VectorMetric::L2);
  db.restore_hnsw_record("emb", 2, 16, 200, VectorMetric::Cosine, broken_graph(sound.c_str()));
  EXPECT_EQ(db.view().hnsw_graphs().at("emb").nodes.size(), 30u);  // rebuilt
  // Records no builder could write are rebuilt; an entry level beyond the
  // entry's lists is installed, and its descent starts at the lists the
  // entry has. Every query on the result answers at once.
  std::string entry = std::to_string(a);
  struct Hostile {
    std::string text;
    size_t nodes;
  } hostile[] = {
      {R"({"m":16,"m_max0":32,"level_mult":1e308,"nodes":{")" + entry + R"(":[[]]},"entry_point":[)" + entry + ",0]}",
       30},
      {R"({"m":1,"m_max0":2,"level_mult":0.36,"nodes":{")" + entry + R"(":[[]]},"entry_point":[)" + entry + ",0]}", 30},
      {R"({"m":16,"m_max0":32,"level_mult":0.36,"nodes":{")" + entry + R"(":[[]]},"entry_point":[77,0]})", 30},
      {R"({"m":16,"m_max0":32,"level_mult":0.36,"nodes":{")" + entry + R"(":[[]]},"entry_point":[)" + entry +
           ",18446744073709551615]}",
       1},
  };
  for (const Hostile& h : hostile) {
    db.restore_hnsw_record("emb", 1, 16, 200, VectorMetric::Cosine, broken_graph(h.text.c_str()));
    EXPECT_EQ(db.view().hnsw_graphs().at("emb").nodes.size(), h.nodes) << h.text;
    EXPECT_EQ(run(db, {Step::VectorNear{"emb", {1, 0, 1}, 5}}).size(), std::min<size_t>(h.nodes, 5));
  }
  ASSERT_TRUE(db.put_vector("docs/n5", "emb", {1, 1, 1}).ok());  // grows the installed graph
  EXPECT_EQ(run(db, {Step::VectorNear{"emb", {1, 0, 1}, 5}}).size(), 2u);
}

TEST(VectorSteps, NarrowingAndOrdering) {
  Database db;
  fill(db, 10, "docs");
  fill(db, 10, "misc");
  ASSERT_TRUE(db.put("docs/novec", R"({"_collection":"docs"})").ok());
  ASSERT_TRUE(db.build_hnsw_with_params("emb", 16, 200, VectorMetric::Cosine).ok());
  // After a Collection source the step ranks the list's own vectors;
  // the node without a vector drops out.
  std::vector<uint64_t> near = run(db, {Step::Collection{seahash("docs")}, Step::VectorNear{"emb", {1, 0, 0}, 50}});
  EXPECT_EQ(near.size(), 10u);
  for (uint64_t id : near) EXPECT_EQ(db.collection_of(*db.resolve_node(id)), "docs");
  // SortByVector keeps every id; the one without a vector goes last.
  std::vector<uint64_t> sorted =
      run(db, {Step::Collection{seahash("docs")}, Step::SortByVector{"emb", {1, 0, 0}, VectorMetric::L2}});
  ASSERT_EQ(sorted.size(), 11u);
  EXPECT_EQ(sorted.back(), seahash("docs/novec"));
  // A field without a store: VectorNear empties, SortByVector keeps the list.
  EXPECT_TRUE(run(db, {Step::VectorNear{"none", {1}, 3}}).empty());
  EXPECT_EQ(run(db, {Step::Collection{seahash("docs")}, Step::SortByVector{"none", {1}, VectorMetric::L2}}).size(), 11u);
}

}  // namespace
