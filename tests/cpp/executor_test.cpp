// The statement executor seen from C++: the flag discipline of bulk
// sections and COMMIT, the collision check of a multi-row INSERT, the
// re-put UPDATE that fails midway, and the ordered indexes after splice
// UPDATEs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/hash.h"
#include "lib/database.h"
#include "lib/test_hooks.h"
#include "query/plan/plan_json.h"
#include "schema/schema_json.h"
#include "statements/executor.h"
#include "storage/index/field_index.h"
#include "storage/index/ordered_index.h"
#include "test_support.h"

using namespace quendal;
using namespace quendal::test_support;

namespace {

executor::Rows exec(Database& db, const std::string& sql) { return executor::execute_sql(db, sql); }

void seed(Database& db) {
  ASSERT_TRUE(exec(db, "CREATE TABLE t (n INTEGER)").ok());
  ASSERT_TRUE(exec(db, "INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2), ('c', 3)").ok());
}

// Statements that succeed and statements that fail midway, of every kind
// that opens a bulk section.
const char* const kStatements[] = {
    "DELETE FROM t WHERE n > 2",
    "DELETE FROM t WHERE n > 100",
    "INSERT INTO t (_key, n) VALUES ('x', 1), ('y', 2)",
    "INSERT INTO t (_key, n) VALUES ('x', 1), ('y', 'bad')",
    "UPDATE t SET v = [1, 2]",
    "UPDATE t SET n = 'bad', v = [1]",
    "UPDATE t SET m = 5",
    "INSERT ('t/a')-[:e]->('t/b'), ('t/a')-[:e {w: 1}]->('t/c')",
    "DELETE ('t/a')-[:e {w: 1}]->('t/c'), ('t/a')-[:e]->('t/b')",
    "MATCH (p:t) WHERE p.n > 1 INSERT (p)-[:e]->(t/a)",
    "COMMIT",
};

class FlagDiscipline : public ::testing::TestWithParam<std::tuple<const char*, int>> {};

// After every statement, successful or failed, bulk and defer_upkeep are as
// they were before it.
TEST_P(FlagDiscipline, FlagsComeBackAsTheyWere) {
  const auto [sql, flags] = GetParam();
  Database db;
  seed(db);
  if (std::string(sql) == "COMMIT") { ASSERT_TRUE(exec(db, "BEGIN").ok()); }
  TestHooks::bulk(db) = flags & 1;
  TestHooks::defer_upkeep(db) = (flags >> 1) & 1;
  (void)exec(db, sql);
  EXPECT_EQ(TestHooks::bulk(db), (flags & 1) != 0) << sql;
  EXPECT_EQ(TestHooks::defer_upkeep(db), ((flags >> 1) & 1) != 0) << sql;
  EXPECT_EQ(TestHooks::txn_depth(db), 0);
}

INSTANTIATE_TEST_SUITE_P(Statements, FlagDiscipline,
                         ::testing::Combine(::testing::ValuesIn(kStatements), ::testing::Values(0, 1, 3)));

// One sync and one index flush per bulk statement outside a transaction,
// and per COMMIT whatever it runs (its statements neither sync nor flush).
TEST(FlagDiscipline, OneSyncAndOneFlushPerBulkStatementAndPerCommit) {
  Database db;
  seed(db);
  db.TEST_wal_syncs = db.TEST_index_flushes = 0;
  ASSERT_TRUE(exec(db, "DELETE FROM t WHERE n = 3").ok());
  EXPECT_EQ(db.TEST_wal_syncs, 1u);
  EXPECT_EQ(db.TEST_index_flushes, 1u);

  ASSERT_TRUE(exec(db, "BEGIN").ok());
  for (const char* sql : kStatements)
    if (std::string(sql) != "COMMIT") { ASSERT_TRUE(exec(db, sql).ok()); }
  db.TEST_wal_syncs = db.TEST_index_flushes = 0;
  EXPECT_FALSE(exec(db, "COMMIT").ok());  // the bad INSERT ends it
  EXPECT_EQ(db.TEST_wal_syncs, 1u);
  EXPECT_EQ(db.TEST_index_flushes, 1u);
  EXPECT_FALSE(TestHooks::bulk(db));
  EXPECT_FALSE(TestHooks::defer_upkeep(db));
}

// A hash that gives every slug of the test one id.
NodeId same_id(std::string_view) { return 42; }

TEST(InsertRows, TwoSlugsWithOneIdInOneStatementStoreNothing) {
  Database db;
  db.TEST_row_id = same_id;
  auto rows = exec(db, "INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2)");
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(sql::parse_error_text(rows.error()), "invalid value: hash collision: 't/b' and existing 't/a' both hash to 42");
  EXPECT_EQ(db.view().nodes().size(), 0u);
  // One slug twice is one node, the later row winning.
  ASSERT_TRUE(exec(db, "INSERT INTO t (_key, n) VALUES ('a', 1), ('a', 2)").ok());
  EXPECT_EQ(db.view().nodes().size(), 1u);
}

// The re-put path stores hit by hit: a type mismatch on the third hit
// (the only one whose collection declares n an integer) leaves the first
// two updated and returns the error.
TEST(ReputUpdate, MismatchOnTheThirdHitKeepsTheFirstTwo) {
  Database db;
  ASSERT_TRUE(exec(db, "CREATE TABLE s (n INTEGER)").ok());
  put(db, "u/a", R"({"_collection":"u"})");
  put(db, "u/b", R"({"_collection":"u"})");
  put(db, "s/c", R"({"_collection":"s"})");
  put(db, "u/d", R"({"_collection":"u"})");
  sql::stmt::Update update;
  update.steps = {query::Step::Many{{h("u/a"), h("u/b"), h("s/c"), h("u/d")}}};
  update.assignments = {{"n", json::Value("x")}, {"v", parse_json("[1, 2]")}};
  auto rows = executor::execute_statement(db, sql::Statement{std::move(update)});
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(sql::parse_error_text(rows.error()), "invalid value: field 'n': expected Integer, got \"x\"");
  EXPECT_TRUE(db.get_vector("u/a", "v"));
  EXPECT_TRUE(db.get_vector("u/b", "v"));
  EXPECT_FALSE(db.get_vector("s/c", "v"));
  EXPECT_FALSE(db.get_vector("u/d", "v"));
  EXPECT_FALSE(TestHooks::bulk(db));
  EXPECT_FALSE(TestHooks::defer_upkeep(db));
}

// Keys equal, and each key the same ids (a splice keeps a member's slot,
// so an id refiled under a key joins its list at the end).
bool same_entries(std::vector<IndexEntry> a, std::vector<IndexEntry> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    std::sort(a[i].ids.begin(), a[i].ids.end());
    std::sort(b[i].ids.begin(), b[i].ids.end());
    if (!(a[i].key == b[i].key) || a[i].ids != b[i].ids) return false;
  }
  return true;
}
// After splice UPDATEs every ordered index equals a fresh build of its
// pair: an indexed field assigned, another field assigned, a member absent
// before, a payload the splice cannot walk.
TEST(SpliceUpdate, OrderedIndexesFollowTheStoredText) {
  Database db;
  for (int i = 0; i < 6; ++i)
    put(db, "c/" + std::to_string(i), R"({"_collection":"c","n":)" + std::to_string(i % 3) + R"(,"m":"x"})");
  put(db, "c/bare", R"({"_collection":"c"})");
  put(db, "c/odd", R"({"_collection":"c","n":1,"s":"\u0022"})");
  db.build_btree_index("c", "n");
  db.build_btree_index("c", "m");
  const char* updates[] = {
      "UPDATE c SET n = 7 WHERE n = 1",
      "UPDATE c SET m = 'y' WHERE n = 2",
      "UPDATE c SET n = 'text', n = 3 WHERE _key = 'bare'",
      "UPDATE c SET n = $1 WHERE _key = '0'",
      "UPDATE c SET m = null",
  };
  for (const char* sql : updates) {
    // $1: an array, which files the node under no key.
    ASSERT_TRUE(executor::execute_with_params(db, sql, {parse_json(R"([1, "a"])")}).ok()) << sql;
    for (const char* field : {"n", "m"}) {
      std::vector<IndexEntry> kept = field_index_scan(db.find_field_index(seahash("c"), field), false);
      ASSERT_TRUE(same_entries(kept, db.collect_btree_index(seahash("c"), field).scan(false)))
          << field << " after " << sql;
    }
  }
}

}  // namespace

namespace {

// Replay of the executor's entries: a logged UPDATE stamps its own time,
// whatever the clock says; a schema text that does not read is skipped.
TEST(StatementReplay, UpdateWritesItsLoggedTimeAndBadSchemasAreSkipped) {
  Database db;
  put(db, "t/a", R"({"_collection":"t","n":1})");
  std::string steps = query::step_list_json({collection("t")});
  db.apply_wal_entry(BasicWalUpdate<WalOwned>{steps, R"([["m",2]])", 123});
  EXPECT_NE(db.read_payload_text("t/a").value()->find(R"("_updated_unix":123)"), std::string::npos);
  EXPECT_NE(db.read_payload_text("t/a").value()->find(R"("m":2)"), std::string::npos);

  db.apply_wal_entry(BasicWalCreateTable<WalOwned>{"s", "{not a schema"});
  EXPECT_EQ(db.view().schemas().find("s"), nullptr);
  ASSERT_TRUE(exec(db, "CREATE TABLE s (a TEXT)").ok());
  Database other;
  other.apply_wal_entry(BasicWalCreateTable<WalOwned>{"s", schema::table_schema_to_json(*db.view().schemas().find("s"))});
  EXPECT_EQ(other.schema_ddl("s"), db.schema_ddl("s"));
}

}  // namespace
