// Index paths against the scan: the same queries over two databases that
// hold the same nodes, one of them with field indexes on a, b and x, give
// the same rows (in the same order where the query orders them). The
// payload read counter shows where an index answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "lib/database.h"
#include "lib/session.h"
#include "query/rows/runner.h"
#include "storage/payload_store.h"

using namespace quendal;
using namespace quendal::query;

namespace {

// m mixes every kind an index holds, with nulls and no missing value.
const char* const kNodes[][2] = {
    {"c/n1", R"({"_collection":"c","a":7,"b":1,"x":10,"m":true})"},
    {"c/n2", R"({"_collection":"c","a":"zzz","b":2,"x":3,"m":"s"})"},
    {"c/n3", R"({"_collection":"c","x":5,"m":3})"},
    {"c/n4", R"({"_collection":"c","a":[1],"b":"t","x":8,"m":null})"},
    {"c/n5", R"({"_collection":"c","a":-0.0,"b":"u","x":1,"m":false})"},
    {"c/n6", R"({"_collection":"c","_key":"own","a":6.5,"b":2.5,"x":12,"m":-1})"},
    {"c/n7", R"({"_collection":"c","a":0,"b":null,"x":7,"m":"s"})"},
    {"c/n8", R"({"_collection":"c","a":9,"b":"t","x":2,"m":null})"},
    {"d/n1", R"({"_collection":"d","a":100,"x":100})"},
};

// Group fields hold only texts, null or nothing; y is a complete numeric
// column.
const char* const kGroupNodes[][2] = {
    {"g/1", R"({"_collection":"g","k":"p","y":1})"},
    {"g/2", R"({"_collection":"g","k":"q","y":2.5})"},
    {"g/3", R"({"_collection":"g","y":4})"},
    {"g/4", R"({"_collection":"g","k":"p","y":-3})"},
    {"g/5", R"({"_collection":"g","k":null,"y":"w"})"},
    // Summed in member order 0.3 + 0.2 + 0.1 is 0.6; in key order it is
    // 0.6000000000000001.
    {"s/1", R"({"_collection":"s","k":"a","y":0.3})"},
    {"s/2", R"({"_collection":"s","k":"a","y":0.2})"},
    {"s/3", R"({"_collection":"s","k":"a","y":0.1})"},
};

void fill(Database& db) {
  for (const auto& node : kNodes) ASSERT_TRUE(db.put(node[0], node[1]).ok());
  for (const auto& node : kGroupNodes) ASSERT_TRUE(db.put(node[0], node[1]).ok());
}

std::vector<std::string> run(const Database& db, const std::string& sql) {
  auto planned = plan_sql_text(db, sql);
  EXPECT_TRUE(planned.ok()) << sql;
  if (!planned.ok()) return {};
  auto rows = run_query(std::move(planned).value());
  EXPECT_TRUE(rows.ok()) << sql;
  if (!rows.ok()) return {};
  std::vector<std::string> out;
  for (const HitRecord& r : *rows) out.push_back(r.key + " " + (r.payload ? json::to_string(*r.payload) : "-"));
  return out;
}

class IndexPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fill(scan);
    fill(indexed);
    for (const char* f : {"a", "b", "x", "m"}) indexed.build_btree_index("c", f);
    for (const char* f : {"k", "y"}) {
      indexed.build_btree_index("g", f);
      indexed.build_btree_index("s", f);
    }
  }
  // Rows of both databases and the payload reads each made.
  void compare(const std::string& sql, bool ordered, uint64_t* indexed_reads = nullptr) {
    uint64_t before = indexed.view().payloads().read_count();
    std::vector<std::string> with = run(indexed, sql);
    if (indexed_reads) *indexed_reads = indexed.view().payloads().read_count() - before;
    std::vector<std::string> without = run(scan, sql);
    if (!ordered) {
      std::sort(with.begin(), with.end());
      std::sort(without.begin(), without.end());
    }
    EXPECT_EQ(with, without) << sql;
  }
  Database scan;
  Database indexed;
};

TEST_F(IndexPathsTest, SameRowsAsTheScan) {
  struct Case {
    const char* sql;
    bool ordered;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"SELECT x FROM c WHERE a > 5 AND b < 3", false},
           {"SELECT x FROM c WHERE a >= 0 AND x < 100", false},
           {"SELECT x FROM c WHERE a <= 0 AND x > 0", false},
           {"SELECT x FROM c ORDER BY a", true},
           // Values of every kind, and a Null key holding null and missing
           // values alike, which the sort puts apart.
           {"SELECT _key, m FROM c ORDER BY m", true},
           {"SELECT _key, m FROM c ORDER BY m DESC", true},
           {"SELECT _key, m FROM c WHERE x > 2 ORDER BY m DESC LIMIT 4", true},
           {"SELECT _key, b FROM c ORDER BY b", true},
           {"SELECT _key, b FROM c ORDER BY b DESC LIMIT 3", true},
           {"SELECT x FROM c ORDER BY x OFFSET 1 LIMIT 18446744073709551615", true},
           {"SELECT _key, x FROM c ORDER BY x LIMIT 2", true},
           {"SELECT _key, x FROM c ORDER BY x DESC LIMIT 3", true},
           {"SELECT DISTINCT _collection FROM c ORDER BY x LIMIT 3", true},
           {"SELECT COUNT(a), MIN(a), MAX(a) FROM c", true},
           {"SELECT COUNT(x) AS n, MIN(x) AS lo, MAX(x) AS hi, SUM(x) AS s, AVG(x) AS m FROM c", true},
           {"SELECT SUM(a) AS s, AVG(b) AS m FROM c WHERE x > 2", true},
           {"SELECT COUNT(*) AS n, SUM(x) AS s FROM c WHERE a > 5", true},
           {"SELECT b, COUNT(*) AS n FROM c GROUP BY b", false},
           {"SELECT b, COUNT(*) AS n, SUM(x) AS s FROM c GROUP BY b ORDER BY n DESC", false},
           // Index-backed groups come in the order of their first nodes.
           {"SELECT k, COUNT(*) AS n, COUNT(y) AS c, SUM(y) AS s, MIN(y) AS lo, MAX(y) AS hi FROM g GROUP BY k", true},
           {"SELECT DISTINCT COUNT(*) AS n FROM g GROUP BY k LIMIT 2", true},
           {"SELECT k AS kk, COUNT(*) AS n FROM g GROUP BY k ORDER BY n DESC LIMIT 1", true},
           {"SELECT MIN(y) AS lo, MAX(y) AS hi, COUNT(y) AS n FROM g", true},
           {"SELECT SUM(y) AS s, AVG(y) AS a FROM s", true},
           {"SELECT k, SUM(y) AS s FROM s GROUP BY k", true},
       }) {
    compare(c.sql, c.ordered);
  }
}

// The payload reads of the indexed database show which way answered.
TEST_F(IndexPathsTest, PayloadReadsShowTheIndexPaths) {
  struct Case {
    const char* sql;
    bool ordered;
    uint64_t min_reads;
    uint64_t max_reads;
  };
  for (const Case& c : std::initializer_list<Case>{
           // A complete index answers COUNT, SUM and MIN without a payload.
           {"SELECT COUNT(x) AS n, SUM(x) AS s, MIN(x) AS lo FROM c", true, 0, 0},
           // a's index misses the node holding [1]: COUNT(a) reads payloads.
           {"SELECT COUNT(a) AS n FROM c", true, 1, 1000},
           // The top-K reads only the payloads of its rows.
           {"SELECT _key, x FROM c ORDER BY x LIMIT 2", true, 2, 2},
           {"SELECT _key, x FROM c ORDER BY x DESC LIMIT 3", true, 3, 3},
           // So does one over mixed kinds, after reading the nulls of its
           // Null key to tell them from missing values.
           {"SELECT _key, m FROM c ORDER BY m LIMIT 2", true, 4, 4},
           {"SELECT _key, m FROM c ORDER BY m DESC LIMIT 3", true, 5, 5},
           // DISTINCT counts result rows: every member's row is made.
           {"SELECT DISTINCT _collection FROM c ORDER BY x LIMIT 3", true, 8, 1000},
           // One payload read per group: p, q and the null group.
           {"SELECT k, COUNT(*) AS n, SUM(y) AS s FROM g GROUP BY k", true, 3, 3},
           // A number key could hide 1 and 1.0, two groups to the scan.
           {"SELECT b, COUNT(*) AS n FROM c GROUP BY b", false, 4, 1000},
       }) {
    uint64_t reads = 0;
    compare(c.sql, c.ordered, &reads);
    EXPECT_GE(reads, c.min_reads) << c.sql;
    EXPECT_LE(reads, c.max_reads) << c.sql;
  }
}

}  // namespace
