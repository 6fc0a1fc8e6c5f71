// The two-sided shortest-path search against the plain one-sided
// breadth-first search whose answer it must reproduce, ties included: on
// random graphs with parallel edges, several edge types, edges to slugs
// that are no node, unreachable pairs, maximum lengths and start = end.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/hash.h"
#include "lib/database.h"
#include "query/graph/match_expand.h"
#include "query/graph/shortest_path.h"

namespace quendal::query {
namespace {

std::string slug(int i) { return "n/" + std::to_string(i); }

void build(Database& db, std::mt19937& rng, int nodes, int edges) {
  for (int i = 0; i < nodes; ++i) ASSERT_TRUE(db.put(slug(i), R"({"_collection":"n"})").ok());
  const char* types[] = {"A", "B"};
  for (int e = 0; e < edges; ++e) {
    int from = rng() % (nodes + 2), to = rng() % (nodes + 2);  // slugs past `nodes` are no node
    std::string type = types[rng() % 2];
    ASSERT_TRUE(db.link(slug(from), slug(to), type).ok());
    if (rng() % 8 == 0) { ASSERT_TRUE(db.link(slug(from), slug(to), type).ok()); }  // a parallel edge
  }
}

std::string describe(const std::optional<FoundPath>& p) {
  if (!p) return "none";
  std::string out;
  for (size_t i = 0; i < p->nodes.size(); ++i) {
    out += std::to_string(p->nodes[i] % 100000);
    if (i < p->steps.size()) out += "-" + std::to_string(p->steps[i].type_hash % 7) + "/" + std::to_string(p->steps[i].meta_id) + "->";
  }
  return out;
}

class ShortestPathProperty : public testing::TestWithParam<int> {};

TEST_P(ShortestPathProperty, MatchesTheOneSidedSearch) {
  std::mt19937 rng(GetParam());
  Database db;
  int nodes = 5 + rng() % 60;
  build(db, rng, nodes, nodes * (1 + rng() % 4));
  MatchContext ctx(db);
  for (int pair = 0; pair < 60; ++pair) {
    PathSearch s;
    s.start = seahash(slug(rng() % nodes));
    s.end = pair % 10 == 0 ? s.start : seahash(slug(rng() % (nodes + 2)));
    if (rng() % 3 == 0) s.type_hash = seahash(rng() % 2 ? "A" : "B");
    if (rng() % 3 == 0) s.max_hops = rng() % 5;
    std::optional<FoundPath> expected = TEST_one_sided_shortest_path(db, s);
    auto got = shortest_path(ctx, s);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(describe(*got), describe(expected)) << "seed " << GetParam() << " pair " << pair;
    auto length = shortest_path_length(ctx, s);
    ASSERT_TRUE(length.ok());
    EXPECT_EQ(length->has_value(), expected.has_value());
    if (expected && *length) { EXPECT_EQ(**length, expected->length()); }
  }
}

INSTANTIATE_TEST_SUITE_P(RandomGraphs, ShortestPathProperty, testing::Range(1, 41));

TEST(ShortestPath, TiesGoToTheFirstListedEdge) {
  Database db;
  for (const char* s : {"s", "x", "y", "t"}) ASSERT_TRUE(db.put(s, "{}").ok());
  // s -> y listed before s -> x, both reach t in two steps; then x is
  // expanded second, so the path runs through y.
  ASSERT_TRUE(db.link("s", "y", "B").ok());
  ASSERT_TRUE(db.link("s", "x", "A").ok());
  ASSERT_TRUE(db.link("x", "t", "A").ok());
  ASSERT_TRUE(db.link("y", "t", "B").ok());
  ASSERT_TRUE(db.link("y", "t", "A").ok());
  MatchContext ctx(db);
  auto p = shortest_path(ctx, PathSearch{seahash("s"), seahash("t"), 0, std::nullopt});
  ASSERT_TRUE(p.ok() && p->has_value());
  EXPECT_EQ((*p)->nodes, (std::vector<uint64_t>{seahash("s"), seahash("y"), seahash("t")}));
  EXPECT_EQ((*p)->steps[1].type_hash, seahash("B"));
  auto typed = shortest_path(ctx, PathSearch{seahash("s"), seahash("t"), seahash("A"), std::nullopt});
  ASSERT_TRUE(typed.ok() && typed->has_value());
  EXPECT_EQ((*typed)->nodes[1], seahash("x"));
}

}  // namespace
}  // namespace quendal::query
