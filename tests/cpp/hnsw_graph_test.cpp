// The HNSW graph and its JSON form in snapshot.json (through the
// snapshot's graph record): the level draw, the exact empty-graph text, a
// bit-for-bit round trip, the reader's accepted forms and its exact
// errors, and node removal.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "hnsw_graph_text.h"
#include "vector/hnsw_graph.h"
#include "vector/hnsw_insert.h"

using namespace quendal;
using test_support::deserialize_hnsw_graph;
using test_support::write_hnsw_graph;

namespace {

// One row of the level-draw table. The three inputs fix the level, so a draw is repeatable and a
// table of exact answers can hold. In the bulk builds i is the batch position, which is why the
// same id can land on a different level when the batch order changes.
struct DrawCase {
  NodeId id;
  uint64_t i;
  double level_mult;
  uint64_t level;
};

class DrawLevel : public ::testing::TestWithParam<DrawCase> {};

TEST_P(DrawLevel, FromIdAndCounter) {
  const DrawCase& c = GetParam();
  EXPECT_EQ(hnsw_draw_level(c.id, c.i, c.level_mult), c.level);
}

// The multiplier for M = 2, 1/ln 2. A larger multiplier gives taller draws: id 0 at counter 0 gets
// level 1 with kLevelMult16 but level 4 with this one.
const double kMult2 = 1.0 / std::log(2.0);

// The two rows for id 42 differ in the counter alone and give levels 1 and 0, so the counter must
// take part in the draw. In the last rows a huge or infinite multiplier stops at kHnswMaxLevel,
// while NaN and a negative one give 0.
INSTANTIATE_TEST_SUITE_P(Table, DrawLevel,
                         ::testing::Values(DrawCase{0, 0, kLevelMult16, 1}, DrawCase{1, 0, kLevelMult16, 0},
                                           DrawCase{42, 0, kLevelMult16, 1}, DrawCase{42, 7, kLevelMult16, 0},
                                           DrawCase{7, 74, kLevelMult16, 2}, DrawCase{0, 0, kMult2, 4},
                                           // Stored multipliers out of range stay bounded.
                                           DrawCase{0, 0, 1e308, kHnswMaxLevel},
                                           DrawCase{0, 0, INFINITY, kHnswMaxLevel},
                                           DrawCase{0, 0, NAN, 0}, DrawCase{0, 0, -1.0, 0}));

TEST(HnswGraphText, EmptyGraphText) {
  std::string out;
  write_hnsw_graph(HnswGraph::with_m(16), out);
  // Compared as exact text, so member order, spacing and number format are all pinned. The
  // multiplier is 1/ln 16 with enough digits to read back as the same double.
  EXPECT_EQ(out, R"({"m":16,"m_max0":32,"level_mult":0.36067376022224085,"nodes":{},"entry_point":null})");
  auto back = deserialize_hnsw_graph(out);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_TRUE(same_graph(*back, HnswGraph::with_m(16)));
}

TEST(HnswGraphText, RoundTripIsExact) {
  HnswGraph g = HnswGraph::with_m(5);
  // Node 7 has lists on levels 0 and 1, which matches the entry level set below. The id
  // 18446744073709551615 is the largest 64-bit value and would be rounded if it ever passed
  // through a double.
  g.nodes[7] = {{9, 18446744073709551615ull}, {9}};
  g.nodes[9] = {{7}};
  g.nodes[18446744073709551615ull] = {{}};
  g.entry_point = HnswEntry{7, 1};
  std::string out;
  write_hnsw_graph(g, out);
  auto back = deserialize_hnsw_graph(out);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_TRUE(same_graph(*back, g));
  // Exact equality on purpose: a multiplier that came back slightly changed could alter later
  // level draws.
  EXPECT_EQ(back->level_mult, 1.0 / std::log(5.0));
}

TEST(HnswGraphText, AcceptedForms) {
  const char* forms[] = {
      // members in any order, unknown ones skipped, no entry_point
      R"({"nodes":{"3":[[4]],"4":[[3]]},"x":[1,{"y":2}],"level_mult":2,"m_max0":4,"m":2})",
      R"( [2, 4, 2.0, {"3":[[4]],"4":[[3]]}, null] )",
      // a repeated node: the later value wins
      R"({"m":2,"m_max0":4,"level_mult":2,"nodes":{"3":[[9]],"3":[[4]],"4":[[3]]},"entry_point":null})",
  };
  // Each form states the same graph, nodes 3 and 4 linked to each other on level 0, so one set of
  // checks serves them all. In the array form the position alone names the member.
  for (const char* text : forms) {
    auto g = deserialize_hnsw_graph(text);
    ASSERT_TRUE(g.ok()) << text << ": " << g.error().message;
    EXPECT_EQ(g->m, 2u);
    EXPECT_EQ(g->level_mult, 2.0);
    EXPECT_FALSE(g->entry_point.has_value());
    ASSERT_NE(g->nodes.find(3), nullptr);
    // Tells the two values of the repeated node apart: keeping the first would give 9 here.
    EXPECT_EQ(*g->nodes.find(3), HnswLevels{{4}});
  }
  // The reader checks form only: a dangling entry point is taken as is.
  auto g = deserialize_hnsw_graph(R"({"m":0,"m_max0":0,"level_mult":1e308,"nodes":{},"entry_point":[5,18446744073709551615]})");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->entry_point, (HnswEntry{5, 18446744073709551615ull}));
  // Reading succeeds and the parameters are judged separately, so a caller must ask before it uses
  // a graph from stored text.
  EXPECT_FALSE(g->has_sound_parameters());
}

struct ErrorCase {
  const char* text;
  const char* message;  // the error text before " at line"
};

class HnswGraphReaderErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(HnswGraphReaderErrors, ExactText) {
  auto g = deserialize_hnsw_graph(GetParam().text);
  ASSERT_FALSE(g.ok());
  std::string m = g.error().message;
  // Drops the position suffix. If a message has none, find returns npos and substr keeps the whole
  // text, so the comparison still covers everything.
  EXPECT_EQ(m.substr(0, m.find(" at line")), GetParam().message);
}

// Near neighbours in the table fail for different reasons: "12x" is no number at all, "-3" is a
// number outside u64, and 18446744073709551616 is one past the largest u64. Rows without
// entry_point are still about the member they name, since that one is optional.
INSTANTIATE_TEST_SUITE_P(
    Table, HnswGraphReaderErrors,
    ::testing::Values(
        ErrorCase{R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"ab":[[1]]}})",
                  "invalid value: expected key to be a number in quotes"},
        ErrorCase{R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"":[[1]]}})",
                  "invalid value: expected key to be a number in quotes"},
        ErrorCase{R"({"m":2,"m_max0":4,"level_mult":1})", "missing field `nodes`"},
        ErrorCase{R"({"m":2,"m":2,"m_max0":4,"level_mult":1,"nodes":{}})", "duplicate field `m`"},
        ErrorCase{"5", "invalid type: integer `5`, expected struct HnswGraph"},
        ErrorCase{R"("g")", "invalid type: string \"g\", expected struct HnswGraph"},
        ErrorCase{"[2,4,1.0]", "invalid length 3, expected struct HnswGraph with 5 elements"},
        ErrorCase{"[2,4,1.0,{},null,7]", "trailing characters"},
        ErrorCase{R"({"m":-1,"m_max0":4,"level_mult":1,"nodes":{}})",
                  "invalid value: integer `-1`, expected usize"},
        ErrorCase{R"({"m":1.5,"m_max0":4,"level_mult":1,"nodes":{}})",
                  "invalid type: floating point `1.5`, expected usize"},
        ErrorCase{R"({"m":2,"m_max0":4,"level_mult":null,"nodes":{}})", "invalid type: null, expected f64"},
        ErrorCase{R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"12x":[[1]]}})",
                  "invalid value: expected key to be a number in quotes"},
        ErrorCase{R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"-3":[[1]]}})",
                  "invalid value: integer `-3`, expected u64"},
        ErrorCase{R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"18446744073709551616":[[1]]}})",
                  "number out of range"},
        ErrorCase{R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{},"entry_point":[1]})",
                  "invalid length 1, expected a tuple of size 2"}));

// Removal follows the removed node's own lists to find who links back to it, so it touches 2 and 3
// but not 4.
TEST(HnswRemove, UnlinksListedNeighboursAndMovesTheEntry) {
  HnswGraph g;
  g.nodes[1] = {{2, 3}, {2}};
  g.nodes[2] = {{1, 3}, {1}};
  g.nodes[3] = {{1, 2}};
  g.nodes[4] = {{1}};  // lists 1 without being listed by it
  g.entry_point = HnswEntry{1, 1};
  hnsw_remove_node(g, 1);
  EXPECT_EQ(g.nodes.find(1), nullptr);
  // Level 1 stays as an empty list: a node keeps its number of levels when it loses its last
  // neighbour there.
  EXPECT_EQ(*g.nodes.find(2), (HnswLevels{{3}, {}}));
  EXPECT_EQ(*g.nodes.find(3), HnswLevels{{2}});
  // The one-way link to 1 is left dangling, so walks over the graph have to skip ids that are no
  // longer nodes.
  EXPECT_EQ(*g.nodes.find(4), HnswLevels{{1}});
  // Node 2 takes over because it is the only remaining node with a level 1; node 3 and node 4
  // reach level 0 only.
  EXPECT_EQ(g.entry_point, (HnswEntry{2, 1}));
  // Takes away the current entry first, then the rest, until no node is left to serve as entry.
  for (NodeId id : {2, 3, 4}) hnsw_remove_node(g, id);
  EXPECT_FALSE(g.entry_point.has_value());
}

}  // namespace
