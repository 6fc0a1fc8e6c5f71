// The matcher's shortcuts against its general path: on random small graphs
// (cycles, parallel and dangling edges, nodes without the read member or
// holding null, another collection, edges with and without attributes,
// slugs filed as collection/key or not, field indexes built or not),
// every query of a table gives the same rows in the same order with the
// shortcuts on and with the general path forced. A pattern whose walks
// overrun the general path's row budget shows that a shortcut was taken.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "lib/database.h"
#include "query/graph/graph_runner.h"
#include "query/graph/match_exec.h"
#include "sql/query_entry.h"
#include "storage/payload_fields.h"

namespace quendal::query {
namespace {

std::string run(const Database& db, const std::string& text) {
  auto q = sql::parse_query(text, {});
  if (!q.ok()) return "parse error";
  auto rows = execute_match(db, std::get<MatchQuery>(std::move(*q)));
  if (!rows.ok()) return "error: " + rows.error().message;
  std::string out;
  for (const HitRecord& r : *rows) out += (out.empty() ? "" : " ") + json::to_string(*r.payload);
  return out;
}

std::string run_general(const Database& db, const std::string& text) {
  TEST_force_general_path(true);
  std::string out = run(db, text);
  TEST_force_general_path(false);
  return out;
}

// The rows through the runner, which applies DISTINCT and ORDER BY after
// the matcher.
std::string run_query(const Database& db, const std::string& text, bool general) {
  auto q = sql::parse_query(text, {});
  if (!q.ok()) return "parse error";
  TEST_force_general_path(general);
  auto rows = run_match_query(db, std::get<MatchQuery>(std::move(*q)));
  TEST_force_general_path(false);
  if (!rows.ok()) return "error: " + rows.error().message;
  std::string out;
  for (const HitRecord& r : *rows) out += (out.empty() ? "" : " ") + json::to_string(*r.payload);
  return out;
}

// Taken by a shortcut, declined by all (the last group), or on the edge of
// what a shortcut takes.
const char* const kQueries[] = {
    // Counted per end node.
    "SELECT b.city, COUNT(*) AS n FROM MATCH (a:p)-[:t]->(b) GROUP BY b.city",
    "SELECT c.city, COUNT(*) AS n FROM MATCH (a:p)-[:t]->(b)-[:u]->(c) GROUP BY c.city",
    "SELECT c.city, c.age, COUNT(*) AS n FROM MATCH (a:p)-[:t*1..3]->(c) GROUP BY c.city, c.age",
    "SELECT c.city, COUNT(*) AS n FROM MATCH (a:p)<-[*0..2]-(b)-->(c) WHERE c.age > 2 GROUP BY c.city",
    "SELECT c.city, COUNT(*) AS n FROM MATCH (a:p)-->(c) WHERE c.age != 3 AND c.city ILIKE 'o%' GROUP BY c.city",
    "SELECT c.city, COUNT(*) AS n FROM MATCH (a:p)-->(c) WHERE c.age = NULL GROUP BY c.city",
    "SELECT c, COUNT(*) AS n FROM MATCH (a:p)-[:t]->(c) GROUP BY c._key",
    "SELECT c.*, COUNT(*) AS n FROM MATCH (a:p)-[:t]->(c) GROUP BY c.city",
    "SELECT c.city, MIN(c.age) AS lo, MAX(c.age * 2) AS hi, COUNT(DISTINCT c.age) AS d FROM MATCH (a)-[:t*2]->(c) "
    "GROUP BY c.city",
    "SELECT COUNT(DISTINCT c._key) AS n FROM MATCH (a:p)-[:t]->(b)-[:t]->(c) WHERE c.age > 2",
    "SELECT COUNT(*) AS n, MIN(c.age) AS lo, c.name FROM MATCH (a:p)-[:t]->(b)-[:t]->(c) WHERE c.age > 100",
    "SELECT c.city, COUNT(*) AS n FROM MATCH (a:p)-[:t]->(c) GROUP BY c.city LIMIT 2",
    "SELECT c.city, COUNT(*) AS n FROM MATCH (a:p)-[:t]->(c) GROUP BY c.city LIMIT 0",
    // Labels on the counted node: the walks end on the label, passing any node.
    "SELECT c.city, COUNT(*) AS n FROM MATCH (a:p)-[:t*1..3]->(c:q) GROUP BY c.city",
    "SELECT COUNT(*) AS n FROM MATCH (a:p)<-[:t]-(b:q)-[*1..2]->(c:p)",
    "SELECT COUNT(DISTINCT c._key) AS n FROM MATCH (a:p)-[:t]->(c:nosuch)",
    // Counted per start.
    "SELECT a.city, COUNT(*) AS n FROM MATCH (a:p)-[:t]->(b) GROUP BY a.city",
    "SELECT a.city, COUNT(*) AS n FROM MATCH (a:p)-[:t]->(b)<-[:u]-(c) WHERE a.age < 4 GROUP BY a.city",
    "SELECT a.name, MAX(a.age) AS hi, COUNT(*) AS n FROM MATCH (a)-->(b)-->(c) GROUP BY a.name",
    "SELECT a.city, COUNT(*) AS n FROM MATCH (a:p)-[:t]->(b:q)<-[:u]-(c:p) GROUP BY a.city",
    // Edge aggregates.
    "SELECT COUNT(*) AS n, SUM(w.x) AS s, AVG(w.x) AS av, MIN(w.x) AS lo, MAX(w.x + w.y) AS hi FROM MATCH "
    "(a:p)-[w:t]->(b)",
    "SELECT SUM(w.x / w.y) AS s, AVG(w.y) AS av FROM MATCH (a)<-[w]-(b)",
    "SELECT SUM(w.x) AS s, COUNT(*) AS n FROM MATCH (a:p)-[w:t]-(b)",
    "SELECT SUM(w.x) AS s, COUNT(*) AS n FROM MATCH (a:p)-[w:t]-(b:q)",
    "SELECT SUM(w.x) AS s FROM MATCH (a:p)-[w:u]->(b) LIMIT 0",
    // Anchored single hop (taken only where `_key` names one node).
    "SELECT a.name, b.name FROM MATCH (a:p)-[:t]->(b:p) WHERE b._key = 'v1'",
    "SELECT b.name, w.x FROM MATCH ()-[w]->(b:q) WHERE b._key = 'v2'",
    "SELECT a, w.x FROM MATCH (a:p)-[w]->(b:q) WHERE b._key = 'v2' AND a.age > 1",
    "SELECT nodes(r) AS ns, relationships(r) AS rs FROM MATCH r = (a:p)-->(b:p) WHERE b._key = 'v0'",
    "SELECT a.name FROM MATCH (a:p)-[:t]->(b:p) WHERE a._key = 'v0' AND b._key = 'v1'",
    "SELECT a.name FROM MATCH (a:p)-[:t]->(b:p) WHERE b._key = 'v1' AND b._key = 'v2'",
    "SELECT a.name FROM MATCH (a:p)-[:u]->(b) WHERE b._key = 'v1'",
    "SELECT b.city, COUNT(*) AS n FROM MATCH (a:p)-[:t]->(b:p) WHERE b._key = 'v1' GROUP BY b.city",
    "SELECT COUNT(*) AS n FROM MATCH ()-[:t]->(b:p) WHERE b._key = 'v2'",
    "SELECT a.city, COUNT(*) AS n FROM MATCH (a:p)-[:t]->(b:p) WHERE b._key = 'v1' GROUP BY a.city",
    // WHERE from field indexes (when built), against the payload test.
    "SELECT a.name, c.name FROM MATCH (a:p)-[:t]->(c) WHERE c.age < 4",
    "SELECT c.name FROM MATCH (a:p)-->(c:p) WHERE c.age >= 3 AND c.city = 'oslo'",
    "SELECT c.name FROM MATCH (a:p)-->(c) WHERE c.city > 'P' AND c.age <= 3.0",
    "SELECT c.name FROM MATCH (a:p)-->(c:q) WHERE c.age = '3'",
    "SELECT c.name FROM MATCH (a:p)-->(c) WHERE c.age < '4'",
    "SELECT c.name, c.age FROM MATCH (a)-[:t]->(b)-->(c) WHERE c.age = 3 AND b.age > 0",
    "SELECT c.name FROM MATCH (a:p)-->(c) WHERE c.city ILIKE '%o%' AND c.age != 1",
    "SELECT c.name FROM MATCH (a:p)-->(c) WHERE c.age = true",
    "SELECT COUNT(*) AS n FROM MATCH (a:p)-[:t]->(b)-->(c) WHERE c.age > 1",
    "SELECT c.city, COUNT(*) AS n FROM MATCH (a:p)-[:t*1..2]->(c) WHERE c.city < 'p' GROUP BY c.city",
    // Distinct node lists.
    "SELECT b.city, c.city, COUNT(*) AS n FROM MATCH (a:p)-[:t]->(b)-[:t]->(c) GROUP BY b.city, c.city",
    "SELECT b.city, c.city, COUNT(*) AS n FROM MATCH (a:p)-[:t]-(b:q)-[*1..2]-(c:p) GROUP BY b.city, c.city",
    "SELECT b.name, c.age, COUNT(*) AS n FROM MATCH (a:q)-[:t*1..2]->(b)<-[:u]-(c) WHERE c.age > 1 "
    "GROUP BY b.name, c.age",
    "SELECT b.city, COUNT(*) AS n FROM MATCH (a:p)-[:t]-(b)-->(c) WHERE c.city = 'oslo' GROUP BY b.city",
    "SELECT b, c.name, MIN(c.age) AS lo, COUNT(*) AS n FROM MATCH (a:p)-->(b)-->(c) GROUP BY b._key, c.name",
    "SELECT COUNT(*) AS n, MAX(b.age) AS hi FROM MATCH (a:p)-[:t]-(b)-[:u]->(c) WHERE c.age < 5",
    "SELECT b.city, COUNT(*) AS n FROM MATCH (a:p)-[:t]->(b)-[:t]->(b) GROUP BY b.city",
    "SELECT b.city, c.city, COUNT(*) AS n FROM MATCH (a:p)-[:t*0..2]-(b)-->(c) GROUP BY b.city, c.city LIMIT 1",
    "SELECT b.city, c.*, COUNT(*) AS n FROM MATCH (a:p)-[:t]->(b:p)-->(c) WHERE b._key = 'v1' GROUP BY b.city, c.age",
    // Declined.
    "SELECT c.city, SUM(c.age) AS s FROM MATCH (a:p)-[:t]->(c) GROUP BY c.city",
    "SELECT c.city, COUNT(c.age) AS n FROM MATCH (a:p)-[:t]->(c) GROUP BY c.city",
    "SELECT c.city, COUNT(*) AS n FROM MATCH (a:p)-[:t]-(c) GROUP BY c.city",
    "SELECT a.city, COUNT(*) AS n FROM MATCH (a:p)-[:t*1..2]->(c) GROUP BY a.city",
    "SELECT a.city, c.city, COUNT(*) AS n FROM MATCH (a:p)-[:t]->(c) GROUP BY a.city, c.city",
    "SELECT b.city, SUM(c.age) AS s FROM MATCH (a:p)-[:t]->(b)-->(c) GROUP BY b.city",
    "SELECT b.city, COUNT(*) AS n FROM MATCH (a:p)-[w:t]->(b)-->(c) WHERE w.x > 1 GROUP BY b.city",
    "SELECT COUNT(w.x) AS n, SUM(w.x) AS s FROM MATCH (a:p)-[w:t]->(b)",
    "SELECT c.city FROM MATCH (a:p)-[:t]->(c) WHERE c.age > 1",
};

// Counts over `_key` alone (answered from the slugs where every end node's
// slug holds its key), and SELECT DISTINCT, which the runner applies to the
// matcher's rows: taken by the distinct ends where only the last hop's
// target is read, declined (the last group) otherwise.
const char* const kDistinctQueries[] = {
    "SELECT COUNT(DISTINCT c._key) AS n, COUNT(*) AS m FROM MATCH (a:p)-[:t*1..2]->(c) WHERE c._key != 'v2'",
    "SELECT COUNT(DISTINCT c._key) AS n FROM MATCH (a:p)-->(b)-->(c) WHERE c._key = 'v3' AND c._key != 'v1'",
    "SELECT COUNT(DISTINCT c._key) AS n FROM MATCH (a:p)-->(c:q) WHERE c._key = 'stray'",
    "SELECT COUNT(*) AS m, COUNT(DISTINCT c._key) AS n FROM MATCH (a)-[:u*0..2]->(c)",
    "SELECT COUNT(DISTINCT c._key) AS n FROM MATCH (a:p)-[:t]->(c) WHERE c._key > 'v2'",
    "SELECT DISTINCT c._key FROM MATCH (a:p)-[:t]->(b)-[:t]->(c) WHERE c.age > 2",
    "SELECT DISTINCT c.city FROM MATCH (a:p)-[:t]->(b)-->(c) WHERE c.age >= 3 AND c._key != 'v2'",
    "SELECT DISTINCT c.name, c._key AS k FROM MATCH (a)-[:t*0..2]->(c) WHERE c.city ILIKE 'o%'",
    "SELECT DISTINCT c.* FROM MATCH (a:p)<-[:u*1..2]-(b)<--(c)",
    "SELECT DISTINCT c FROM MATCH (a:p)-->(c:p) WHERE c.age = NULL",
    "SELECT DISTINCT c.city FROM MATCH (a:p)-[:t]->(c:p) WHERE c._key = 'v1'",
    "SELECT DISTINCT c.age FROM MATCH (a:p)-[:t]->(b)-[:t]->(c) WHERE c.age < 5 ORDER BY c.age DESC LIMIT 2",
    "SELECT DISTINCT c.name FROM MATCH (a:p)-[:t]->(c) ORDER BY c.city LIMIT 3",
    "SELECT DISTINCT c.name FROM MATCH (a:p)-[:t]->(c) LIMIT 0",
    "SELECT DISTINCT c.name FROM MATCH (a:p)<-[:t*1..2]-(c:q)",
    // Read by member: the predicates' members first, the items' only for
    // the nodes that pass.
    "SELECT DISTINCT c._key FROM MATCH (a:p)-[:t*1..2]->(c) WHERE c.age != 3",
    "SELECT DISTINCT c._key, c.age FROM MATCH (a)-[:t]->(b)-->(c) WHERE c.age >= 3.0 AND c.city != 'oslo'",
    "SELECT DISTINCT c._key AS k, c._key, c.name AS k FROM MATCH (a:p)-->(b)-->(c) WHERE c.name > 'n0'",
    "SELECT DISTINCT c.missing, c.city FROM MATCH (a:p)-[:t]->(b)-[:t]->(c) WHERE c.age < '4'",
    "SELECT DISTINCT c._key FROM MATCH (a:p)-[:t]->(b)-[:t]->(c) WHERE c._key != 'v1' AND c.age > 1",
    "SELECT DISTINCT c._key FROM MATCH (a:p)-[:u*0..2]->(c)",
    "SELECT DISTINCT c._key FROM MATCH (a:p)-[:t]->(c) WHERE c.age > 1 ORDER BY c.city",
    "SELECT DISTINCT c._key, c.city FROM MATCH (a:p)-[:t]->(c) WHERE c.age > 0 ORDER BY c.city DESC LIMIT 2",
    // Declined.
    "SELECT DISTINCT b.name, c.name FROM MATCH (a:p)-[:t]->(b)-[:t]->(c)",
    "SELECT DISTINCT c.name FROM MATCH (a:p)-[:t]->(b)-[:t]->(c) WHERE b.age > 1",
    "SELECT DISTINCT c.name FROM MATCH (a:p)-[:t]-(c)",
    "SELECT DISTINCT c.name, length(r) AS n FROM MATCH r = (a:p)-[:t*1..2]->(c)",
    "SELECT DISTINCT a.name FROM MATCH (a:p)-[:t]->(c)",
};

// A random graph of `nodes` members of p (a few of q) with varied payloads,
// and random t/u edges, some with attributes, some to no node.
// Slugs are plain ("v3", every node an odd key of its collection; the first
// is "a") or, when `filed`, collection/key ("p/v3"), with now and then one
// stray node: one outside every collection, or one whose `_key` is not its
// slug's.
void random_graph(Database& db, std::mt19937& rng, int nodes, bool filed) {
  const char* cities[] = {R"("city":"oslo",)", R"("city":"Rome",)", R"("city":null,)", "", R"("city":"ORAN",)"};
  const char* ages[] = {R"("age":1,)", R"("age":3,)", R"("age":3.0,)", R"("age":"3",)", "", R"("age":null,)",
                        R"("age":7,)"};
  std::vector<std::string> slugs;
  for (int i = 0; i < nodes; ++i) {
    std::string coll = rng() % 6 == 0 ? "q" : "p";
    // The first node is "a", the start that the queries' bare `(a)` names.
    std::string key = i == 0 ? "a" : "v" + std::to_string(i);
    std::string body = std::string("{") + cities[rng() % 5] + ages[rng() % 7] + R"("name":"n)" +
                       std::to_string(i % 3) + R"(","_collection":")" + coll + "\"}";
    slugs.push_back(filed ? coll + "/" + key : key);
    ASSERT_TRUE(db.put(slugs.back(), body).ok());
  }
  if (filed && rng() % 3 == 0) {
    bool outside = rng() % 2;
    std::string body = outside ? R"({"name":"stray","age":1})" : R"({"_collection":"q","_key":"v1","age":3})";
    slugs.push_back(outside ? "v1" : "q/stray");
    ASSERT_TRUE(db.put(slugs.back(), body).ok());
  }
  const size_t count = slugs.size();
  const char* attrs[] = {R"({"x":2,"y":0.5})", R"({"x":1.25})", R"({"y":4})", R"({"x":true,"y":1})", "{}",
                         R"({"x":0.1,"y":0})"};
  int edges = static_cast<int>(rng() % (3 * count + 1));
  for (int e = 0; e < edges; ++e) {
    std::string from = slugs[rng() % count];
    std::string to = rng() % 10 == 0 ? "gone" : slugs[rng() % count];
    std::string type = rng() % 3 ? "t" : "u";
    if (rng() % 2) { ASSERT_TRUE(db.link_meta(from, to, type, attrs[rng() % 6]).ok()); }
    else ASSERT_TRUE(db.link(from, to, type).ok());
  }
}

TEST(MatchShortcuts, GiveTheGeneralPathsRows) {
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    Database db;
    random_graph(db, rng, 1 + static_cast<int>(rng() % 7), round % 2 == 1);
    if (round % 4 >= 2) {
      db.build_btree_index("p", "age");
      db.build_btree_index("p", "city");
      db.build_btree_index("q", "age");
    }
    for (const char* text : kQueries) {
      std::string general = run_general(db, text);
      ASSERT_NE(general.rfind("parse error", 0), 0u) << text;
      EXPECT_EQ(run(db, text), general) << text << " round " << round;
    }
  }
}

TEST(MatchShortcuts, DistinctEndsGiveTheGeneralPathsRows) {
  std::mt19937 rng(13);
  for (int round = 0; round < 40; ++round) {
    Database db;
    random_graph(db, rng, 1 + static_cast<int>(rng() % 7), round % 2 == 1);
    if (round % 4 >= 2) db.build_btree_index("p", "age");
    // Now and then a node linked to is removed again.
    if (round % 3 == 0) db.remove(round % 2 == 1 ? "p/v2" : "v2");
    for (const char* text : kDistinctQueries) {
      std::string general = run_query(db, text, true);
      ASSERT_NE(general.rfind("parse error", 0), 0u) << text;
      EXPECT_EQ(run_query(db, text, false), general) << text << " round " << round;
    }
  }
}

// `_key` from the slug, where the slug holds it, is the payload's `_key`,
// and the other members still come from the payload.
TEST(MatchShortcuts, SlugHeldKeysAreThePayloadsKeys) {
  std::mt19937 rng(17);
  const std::string_view key_only[] = {"_key"};
  const std::string_view with_others[] = {"_key", "age", "name"};
  int held = 0;
  for (int round = 0; round < 40; ++round) {
    Database db;
    random_graph(db, rng, 1 + static_cast<int>(rng() % 7), round % 2 == 1);
    if (round % 5 == 0) {
      ASSERT_TRUE(db.put("p/odd", R"({"_collection":"p","_key":7})").ok());
    }
    std::string scratch;
    for (const NodeData& node : db.view().nodes().records()) {
      held += slug_held_key(db, NodeRef(&node)).has_value();
      const std::span<const std::string_view> lists[] = {key_only, with_others};
      for (std::span<const std::string_view> names : lists) {
        EXPECT_EQ(json::to_string(json::Value(node_field_values_keyed(db, node.id, names, scratch))),
                  json::to_string(json::Value(node_field_values(db, node.id, names, scratch))))
            << db.slug_of(node);
      }
    }
  }
  EXPECT_GT(held, 0);
}

// Two nodes with two e edges each way: 2^k walks of k hops.
class LoopTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db.put("a", R"({"_collection":"n","k":"a"})").ok());
    ASSERT_TRUE(db.put("b", R"({"_collection":"n","k":"b"})").ok());
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(db.link("a", "b", "e").ok());
      ASSERT_TRUE(db.link_meta("b", "a", "e", R"({"w":1.5})").ok());
    }
  }
  Database db;
};

TEST_F(LoopTest, ShortcutsCountWithoutBuildingRows) {
  const std::string grouped = "SELECT y.k, COUNT(*) AS n FROM MATCH (x:n)-[:e*1..30]->(y) GROUP BY y.k";
  EXPECT_EQ(run_general(db, grouped), "error: graph pattern expansion exceeds 4000000 rows");
  EXPECT_EQ(run(db, grouped), R"({"n":2147483646,"y.k":"b"} {"n":2147483646,"y.k":"a"})");
  EXPECT_EQ(run(db, "SELECT y.k, COUNT(*) AS n FROM MATCH (x:n)-[:e*1..70]->(y) GROUP BY y.k"),
            "error: walk count exceeds 18446744073709551615");
}

TEST_F(LoopTest, EdgeAggregatesFoldEachParallelEdge) {
  const std::string text = "SELECT COUNT(*) AS n, SUM(w.w) AS s, MIN(w.w) AS lo FROM MATCH (x:n)-[w:e]->(y)";
  EXPECT_EQ(run(db, text), R"({"lo":1.5,"n":4,"s":3.0})");
  EXPECT_EQ(run(db, text), run_general(db, text));
}

}  // namespace
}  // namespace quendal::query
