// The pattern matcher on small graphs: the edge cases of walks (cycles,
// undirected self-loops, hop bounds of 0, duplicate starts), walk counting
// against the general path on random graphs, the row budget, and the
// cancellation hook, where the anchored single hop is taken, and the
// payloads an indexed WHERE reads.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/hash.h"
#include "common/json_writer.h"
#include "lib/database.h"
#include "query/graph/match_anchored.h"
#include "query/graph/match_exec.h"
#include "query/graph/match_expand.h"
#include "query/graph/match_where_index.h"
#include "query/graph/walk_counts.h"
#include "sql/query_entry.h"

namespace quendal::query {
namespace {

// Builds a small graph in each test and checks which rows a MATCH query gives over it, and at what
// cost. A query text goes through parse_match into a MatchQuery, which run executes whole,
// flattening the rows or the error into one string. Tests that look at a single step instead call
// the expansion functions on a MatchContext, which also counts payload reads. The general-path
// switch and the cancel hook are set outside the database, so a test that sets one has to put it
// back before its next query.
MatchQuery parse_match(const std::string& text) {
  auto q = sql::parse_query(text, {});
  EXPECT_TRUE(q.ok()) << text;
  // EXPECT_TRUE records a failure without leaving the function, so this return keeps the lines
  // below from reading a value that is not there.
  if (!q.ok()) return {};
  // std::get throws if the text parses to another kind of query, so callers pass a plain MATCH
  // select.
  return std::get<MatchQuery>(std::move(*q));
}

// The rows of a query as one text, or its error.
std::string run(const Database& db, const std::string& text) {
  auto rows = execute_match(db, parse_match(text));
  if (!rows.ok()) return "error: " + rows.error().message;
  std::string out;
  // Rows are joined in the order they came, so comparing the text checks the order as well. A
  // query without rows gives an empty string.
  for (const HitRecord& r : *rows) out += (out.empty() ? "" : " ") + json::to_string(*r.payload);
  return out;
}

// Stores a node of collection n whose k repeats its slug, so a result column y.k tells which node
// was bound. The slug goes into the JSON unescaped and must hold no quotes or backslashes. A
// failed ASSERT leaves only this helper; the calling test runs on.
void node(Database& db, const std::string& slug) {
  ASSERT_TRUE(db.put(slug, R"({"_collection":"n","k":")" + slug + "\"}").ok());
}

// Two nodes joined by one edge in either direction, the smallest cycle without a self-loop.
class CycleTest : public testing::Test {
 protected:
  void SetUp() override {
    node(db, "a");
    node(db, "b");
    ASSERT_TRUE(db.link("a", "b", "t").ok());
    ASSERT_TRUE(db.link("b", "a", "t").ok());
  }
  Database db;
};

// From a, the walks of length 1, 2, 3 and 4 end at b, a, b and a. Reaching a node again neither
// ends a walk nor drops its row, and shorter walks come first.
TEST_F(CycleTest, DirectedWalksRevisitNodes) {
  EXPECT_EQ(run(db, "SELECT y.k FROM MATCH (a)-[:t*1..4]->(y)"),
            R"({"y.k":"b"} {"y.k":"a"} {"y.k":"b"} {"y.k":"a"})");
}

// Read without direction, a meets b over both edges, which gives two walks of length one. From b
// the sole neighbour is a, where the walk came from, so neither gets longer. The other edge does
// not help: the rule looks at the previous node, not at the edge used.
TEST_F(CycleTest, UndirectedWalksNeverStepStraightBack) {
  EXPECT_EQ(run(db, "SELECT y.k FROM MATCH (a)-[:t*1..4]-(y)"), R"({"y.k":"b"} {"y.k":"b"})");
}

// A lower bound of 0 does not bind the start node itself as y: *0..1 gives just b, and *0 gives
// nothing. The a in the *0..2 result is reached by two steps through b. COUNT over no walks still
// gives one row, holding 0.
TEST_F(CycleTest, HopBoundsOfZero) {
  EXPECT_EQ(run(db, "SELECT y.k FROM MATCH (a)-[:t*0..1]->(y)"), R"({"y.k":"b"})");
  EXPECT_EQ(run(db, "SELECT y.k FROM MATCH (a)-[:t*0]->(y)"), "");
  EXPECT_EQ(run(db, "SELECT COUNT(*) AS n FROM MATCH (a)-[:t*0]->(y)"), R"({"n":0})");
  EXPECT_EQ(run(db, "SELECT y.k FROM MATCH (a)-[:t*0..2]->(y)"), R"({"y.k":"b"} {"y.k":"a"})");
}

TEST(MatchWalks, UndirectedSelfLoops) {
  Database db;
  node(db, "a");
  ASSERT_TRUE(db.link("a", "a", "t").ok());
  // A one-edge hop meets the loop once per direction; a walk skips it.
  EXPECT_EQ(run(db, "SELECT y.k FROM MATCH (a)-[:t]-(y)"), R"({"y.k":"a"} {"y.k":"a"})");
  // The range includes a length of one, yet the two rows of the plain hop are gone, so *1..2 is
  // not the plain hop plus longer walks.
  EXPECT_EQ(run(db, "SELECT y.k FROM MATCH (a)-[:t*1..2]-(y)"), "");
}

TEST(MatchWalks, DuplicateStartsGiveDuplicateRows) {
  Database db;
  node(db, "a");
  node(db, "b");
  ASSERT_TRUE(db.link("a", "b", "t").ok());
  MatchContext ctx(db);
  PatternHop hop;
  hop.target_var = "y";
  // The start list is taken as given: a stands in it twice and yields its b row twice, while the
  // id without a node adds no row and no error. The hop sets just its target, so its default type
  // has to accept the t edge.
  auto rows = expand_match_pattern(ctx, {seahash("a"), seahash("a"), seahash("missing")}, {hop}, {});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 2u);
  // Counting has to treat repeated starts the way expansion does, or COUNT(*) would differ from
  // the number of rows.
  auto count = count_pattern_walks(ctx, {seahash("a"), seahash("a")}, {hop});
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 2u);
}

// Random small graphs: the walk count equals the number of rows the
// general path expands, for directed patterns of one to three hops.
TEST(MatchWalks, CountsEqualTheGeneralPath) {
  // The fixed seed gives the same graphs on each run, so the round number in a failure message is
  // enough to find the graph again.
  std::mt19937 rng(7);
  const char* patterns[] = {
      "(a:n)-[:t]->(b)",           "(a:n)<-[:u]-(b)",          "(a:n)-->(b)-[:t*1..3]->(c)",
      "(a:n)-[*0..2]->(b)<--(c)",  "(a)-[:t*2..3]->(b)",       "()-[:u]->(b)-[:t]->(c)<-[*1..2]-(d)"};
  for (int round = 0; round < 20; ++round) {
    Database db;
    int nodes = 2 + static_cast<int>(rng() % 5);
    // Node 0 is called a because the pattern starting at an unlabelled (a) means the node with
    // that slug. The edge loop below renames v0 for the same reason.
    for (int i = 0; i < nodes; ++i) node(db, i == 0 ? "a" : "v" + std::to_string(i));
    int edges = static_cast<int>(rng() % 12);
    for (int e = 0; e < edges; ++e) {
      // Both ends are drawn independently, so self-loops and parallel edges turn up, and zero
      // edges is possible too.
      std::string from = "v" + std::to_string(rng() % nodes), to = "v" + std::to_string(rng() % nodes);
      if (from == "v0") from = "a";
      if (to == "v0") to = "a";
      ASSERT_TRUE(db.link(from, to, rng() % 2 ? "t" : "u").ok());
    }
    for (const char* pattern : patterns) {
      std::string text = std::string("SELECT COUNT(*) AS n FROM MATCH ") + pattern;
      std::string counted = run(db, text);
      // The switch has to be off again before the next pattern. Left on, the first run would take
      // the general path as well and the comparison would prove nothing.
      TEST_force_general_path(true);
      std::string general = run(db, text);
      TEST_force_general_path(false);
      EXPECT_EQ(counted, general) << text << " round " << round;
    }
  }
}

TEST(MatchBounds, BudgetAndCancellation) {
  Database db;
  node(db, "a");
  node(db, "b");
  // Two parallel edges each way double the walks with each step: a start has 2^k walks of length
  // k. At length 39 that is about 5.5e11 per start, far over the row budget.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(db.link("a", "b", "e").ok());
    ASSERT_TRUE(db.link("b", "a", "e").ok());
  }
  EXPECT_EQ(run(db, "SELECT y.k FROM MATCH (x:n)-[:e*39..40]->(y)"),
            "error: graph pattern expansion exceeds 4000000 rows");
  // With two starts, lengths 1 to L give 2^(L+2) - 4 walks. That still fits 64 bits at L = 62 and
  // no longer does at 63, so a bound of 70 has to end in an error, not in a wrapped count.
  EXPECT_EQ(run(db, "SELECT COUNT(*) AS c FROM MATCH (x:n)-[:e*1..70]->(y)"),
            "error: walk count exceeds 18446744073709551615");
}

TEST(MatchBounds, CancellationHookEndsALongCount) {
  Database db;
  node(db, "a");
  node(db, "b");
  ASSERT_TRUE(db.link("a", "b", "e").ok());
  ASSERT_TRUE(db.link("b", "a", "e").ok());
  const std::string text = "SELECT COUNT(*) AS c FROM MATCH (x:n)-[:e*1..5000]->(y)";
  // The error the hook returns becomes the query's own error. The hook is cleared before the
  // second run, which would otherwise be interrupted too.
  set_query_cancel_hook([]() -> Status { return Error{"interrupted"}; });
  EXPECT_EQ(run(db, text), "error: interrupted");
  set_query_cancel_hook(nullptr);
  // With single edges a start has exactly one walk per length, so two starts and 5000 lengths give
  // 10000.
  EXPECT_EQ(run(db, text), R"({"c":10000})");
}

}  // namespace
}  // namespace quendal::query

namespace quendal::query {
namespace {

// Five people and two companies. Dee has no age and the companies have none either, which lets the
// tests see how a missing field is treated. Cid is known by three people, so one node is bound in
// several rows.
void fixture(Database& db) {
  const char* people[][2] = {
      {"people/ann", R"({"_collection":"people","name":"Ann","age":34,"city":"Oslo"})"},
      {"people/bob", R"({"_collection":"people","name":"Bob","age":27,"city":"Rome"})"},
      {"people/cid", R"({"_collection":"people","name":"Cid","age":41,"city":"Oslo"})"},
      {"people/dee", R"({"_collection":"people","name":"Dee","city":"Lima"})"},
      {"people/eve", R"({"_collection":"people","name":"Eve","age":19,"city":"Oslo"})"},
      {"companies/acme", R"({"_collection":"companies","name":"Acme","city":"Oslo"})"},
      {"companies/bolt", R"({"_collection":"companies","name":"Bolt","city":"Rome"})"}};
  for (const auto& [slug, body] : people) ASSERT_TRUE(db.put(slug, body).ok());
  // The first element names std::pair and fixes the list's type; the bare braces after it convert
  // to that type.
  for (const auto& [a, b] : {std::pair{"ann", "bob"}, {"ann", "cid"}, {"bob", "cid"}, {"dee", "cid"}, {"cid", "eve"}})
    ASSERT_TRUE(db.link(std::string("people/") + a, std::string("people/") + b, "KNOWS").ok());
  ASSERT_TRUE(db.link_meta("people/ann", "companies/acme", "WORKS_AT", R"({"since":2019,"role":"dev"})").ok());
  ASSERT_TRUE(db.link_meta("people/dee", "companies/bolt", "WORKS_AT", R"({"role":"intern"})").ok());
}

// Creating field indexes never changes or reorders a MATCH result.
TEST(MatchIndexes, ResultsDoNotDependOnIndexes) {
  const char* queries[] = {
      "SELECT a.name, b.name FROM MATCH (a:people)-[:KNOWS]->(b) WHERE b.age > 30",
      "SELECT a.name, b.name FROM MATCH (a:people)-[:KNOWS]->(b) WHERE b.age BETWEEN 19 AND 27",
      "SELECT a.name, b.name FROM MATCH (a:people)-[:KNOWS]->(b) WHERE a.age != 34",
      "SELECT a.name, b.name FROM MATCH (a:people)-[:KNOWS]->(b) WHERE b.age = NULL",
      "SELECT a.name, c.name FROM MATCH (a:people)-[:WORKS_AT]->(c) WHERE c.city = 'Oslo'",
      "SELECT a.city, COUNT(*) AS n FROM MATCH (a:people)-[:KNOWS]->(b) GROUP BY a.city",
      "SELECT b.city, SUM(b.age) AS s, MIN(b.age) AS lo FROM MATCH (a:people)-[:KNOWS]-(b) GROUP BY b.city",
      "SELECT COUNT(*) AS n, AVG(b.age) AS av FROM MATCH (a:people)-[:KNOWS]->(b) WHERE b.city = 'Oslo'",
      "SELECT a.name FROM MATCH (a:people) WHERE a.age > 30"};
  Database db;
  fixture(db);
  std::vector<std::string> before;
  // Results are taken from the same database before it has an index, so the index is the one thing
  // that differs in the second pass.
  for (const char* q : queries) before.push_back(run(db, q));
  db.build_btree_index("people", "age");
  db.build_btree_index("people", "city");
  db.build_btree_index("companies", "city");
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(run(db, queries[i]), before[i]) << queries[i];
  // Comparing against a fixed text as well rules out two passes that agree on a wrong answer. Only
  // Cid, at 41, is over 30 among the people known.
  EXPECT_EQ(before[0], R"({"a.name":"Ann","b.name":"Cid"} {"a.name":"Bob","b.name":"Cid"} {"a.name":"Dee","b.name":"Cid"})");
}

// A query reads each needed node once, and only the members it uses.
TEST(MatchPayloads, EachNodeIsReadOnce) {
  Database db;
  fixture(db);
  MatchContext ctx(db);
  // The same context serves expansion and materializing, so the read count below covers both.
  auto rows = expand_match_pattern(ctx, resolve_start_ids(db, StartKind::StartCollection, seahash("people")),
                                   parse_match("SELECT b FROM MATCH (a)-[:KNOWS]->(b)").hops, {});
  ASSERT_TRUE(rows.ok());
  VarNeeds needs;
  needs.by_members = {"b"};
  needs.members = {"age"};
  MaterializeOptions mat;
  mat.start_var = "a";
  mat.needs = &needs;
  std::vector<BindingMap> maps = materialize_bindings(ctx, *rows, parse_match("SELECT b FROM MATCH (a)-[:KNOWS]->(b)").hops, mat);
  // Five KNOWS edges give five rows, but their targets are Bob, Cid three times and Eve, hence
  // three reads.
  ASSERT_EQ(maps.size(), 5u);
  EXPECT_EQ(ctx.TEST_payload_reads(), 3u);  // bob, cid, eve
  // Variable a is not among the needs, so it is left out of the map, and b carries age alone
  // although its payload has more members.
  EXPECT_EQ(maps[0].find("a"), nullptr);
  EXPECT_EQ(json::to_string(*maps[0].find("b")), R"({"age":27})");
}

}  // namespace
}  // namespace quendal::query

namespace quendal::query {
namespace {

// The anchored single hop answers only where `_key` names one member of
// the label: the number of rows it gives, or -1 where it declines. Nodes
// of other collections, or of none, never bind a labelled target, whatever
// their `_key`.
int anchored_rows(const Database& db, const std::string& text) {
  MatchQuery q = parse_match(text);
  MatchContext ctx(db);
  auto rows = expand_anchored_hop(ctx, q, match_start_ids(ctx, q), {});
  if (!rows) return -1;
  EXPECT_TRUE(rows->ok());
  // An error gives -2, which no case expects, so it cannot pass for a declined hop.
  return rows->ok() ? static_cast<int>((*rows)->size()) : -2;
}

TEST(MatchAnchoredHop, TakenOnlyWhereTheKeyNamesOneNode) {
  const std::string hop = "SELECT a.name FROM MATCH (a:people)-[:KNOWS]->";
  struct Case {
    std::string text;
    std::string extra_slug, extra_body;  // put before the query, when set
    int rows;
  };
  // Three people know Cid, hence the 3s; fixing a to Bob leaves 1. The extra nodes show what may
  // disturb the key: a namesake in companies, or a loose node carrying that _key, changes nothing.
  // A member of people whose _key differs from the end of its slug makes the hop decline, even
  // though the query asks for another key.
  const Case cases[] = {
      {hop + "(b:people) WHERE b._key = 'cid'", "", "", 3},
      {hop + "(b:people) WHERE a._key = 'bob' AND b._key = 'cid'", "", "", 1},
      {"SELECT b.name FROM MATCH ()-[:KNOWS]->(b:people) WHERE b._key = 'eve'", "", "", 1},
      {hop + "(b) WHERE b._key = 'cid'", "", "", -1},                      // no label
      {hop + "(b:people) WHERE b._key = 'zed'", "", "", -1},               // no node there
      {hop + "(b:people) WHERE b._key = 5", "", "", -1},                   // not a text
      {"SELECT a.name FROM MATCH (a:people)<-[:KNOWS]-(b:people) WHERE b._key = 'cid'", "", "", -1},
      {"SELECT a.name FROM MATCH (a:people)-[:KNOWS*1..2]->(b:people) WHERE b._key = 'cid'", "", "", -1},
      {hop + "(b:people) WHERE b._key = 'cid'", "companies/cid", R"({"_collection":"companies"})", 3},
      {hop + "(b:people) WHERE b._key = 'cid'", "loose", R"({"name":"loose","_key":"cid"})", 3},
      {hop + "(b:people) WHERE b._key = 'cid'", "x/own", R"({"_collection":"people","_key":"own2"})", -1},
      {hop + "(b:people) WHERE b._key = 'cid'", "x/own", R"({"_collection":"people","_key":"own2"})", -1},
      {hop + "(b:people) WHERE b._key = 'cid'", "companies/zed", R"({"_collection":"companies"})", 3},
  };
  for (const Case& c : cases) {
    // A fresh database per case keeps one case's extra node from affecting the next.
    Database db;
    fixture(db);
    if (!c.extra_slug.empty()) { ASSERT_TRUE(db.put(c.extra_slug, c.extra_body).ok()); }
    EXPECT_EQ(anchored_rows(db, c.text), c.rows) << c.text << " with " << c.extra_slug;
  }
}

}  // namespace
}  // namespace quendal::query

namespace quendal::query {
namespace {

// A WHERE that indexes answer whole reads no payload; a bound node outside
// the index's collection is tested on its payload.
TEST(MatchIndexes, IndexedWhereReadsNoPayload) {
  Database db;
  fixture(db);
  db.build_btree_index("people", "age");
  db.build_btree_index("companies", "city");
  struct Case {
    std::string text;
    // In the third case the untyped hop gives seven rows. Bob and Eve pass by the index, Cid fails
    // by it, and the two companies are not in it, so their payloads are read and fail for want of
    // an age.
    size_t rows, reads;  // reads: payloads the indexed WHERE read
  };
  const Case cases[] = {
      {"SELECT a.name FROM MATCH (a:people)-[:KNOWS]->(b:people) WHERE b.age > 30", 3, 0},
      {"SELECT a.name FROM MATCH (a:people)-[:KNOWS]->(b) WHERE b.age >= 19 AND b.age < 30", 2, 0},
      {"SELECT a.name FROM MATCH (a:people)-->(b) WHERE b.age < 30", 2, 2},  // acme and bolt
  };
  for (const Case& c : cases) {
    MatchQuery q = parse_match(c.text);
    MatchContext ctx(db);
    auto rows = expand_match_pattern(ctx, match_start_ids(ctx, q), q.hops, {});
    ASSERT_TRUE(rows.ok());
    // Gives the node the first row binds at a hop, or 0 when there are no rows to look at.
    auto first_node = [&](size_t hop) { return rows->empty() ? uint64_t{0} : (*rows)[0].hop_nodes[hop]; };
    IndexedWhere indexed(db, q, first_node, rows->size());
    indexed.filter(ctx, *rows);
    // An empty rest shows that the indexes took over the whole WHERE. The read count alone would
    // not, since a condition left for later has read nothing yet either.
    EXPECT_TRUE(indexed.rest().empty()) << c.text;
    EXPECT_EQ(rows->size(), c.rows) << c.text;
    EXPECT_EQ(ctx.TEST_payload_reads(), c.reads) << c.text;
  }
}

}  // namespace
}  // namespace quendal::query
