// Index declarations and the log entries of the index, table and view
// statements, through the executor with a test observer on wal_append;
// the SHOW row builders, the payload locations of ALTER TABLE and the
// MATCH source of a view's query.
#include <gtest/gtest.h>

#include "common/hash.h"
#include "common/json_writer.h"
#include "lib/database.h"
#include "lib/show.h"
#include "lib/test_hooks.h"
#include "lib/text_indexes.h"
#include "sql/query_entry.h"
#include "sql/statement.h"
#include "statements/alter_table.h"
#include "statements/executor.h"

using namespace quendal;

namespace {

// The kinds of the entries handed to wal_append, with the slug of each
// Remove.
struct LogSpy {
  // Holds variant indexes in the order of appending, to be compared with the constants below.
  std::vector<size_t> kinds;
  // Each slug is copied into a string of its own, so the list doesn't depend on the entry's
  // lifetime.
  std::vector<std::string> removed;

  // Static because the observer is a plain function pointer; the spy itself comes back through the
  // untyped context, which must therefore be the pointer that attach stored.
  static void see(const WalEntry& entry, void* context) {
    auto* spy = static_cast<LogSpy*>(context);
    spy->kinds.push_back(entry.index());
    if (const auto* r = std::get_if<WalRemove>(&entry)) spy->removed.emplace_back(r->slug);
  }
  // The database keeps the spy's address, so the spy must stay in place while entries are being
  // logged.
  void attach(Database& db) {
    db.TEST_wal_observer = &LogSpy::see;
    db.TEST_wal_observer_context = this;
  }
  size_t count(size_t kind) const { return std::count(kinds.begin(), kinds.end(), kind); }
};

// Each constant is the position of its type among the alternatives of WalEntry, the same number
// that index() returns for an entry of that type.
constexpr size_t kCreateIndex = wal_kind_index<WalCreateIndex, WalEntry>();
constexpr size_t kDropIndex = wal_kind_index<WalDropIndex, WalEntry>();
constexpr size_t kDropTable = wal_kind_index<WalDropTable, WalEntry>();
constexpr size_t kRemove = wal_kind_index<WalRemove, WalEntry>();

// A failed statement is recorded as a test failure and gives 0, but the test goes on. Statements
// that are meant to fail call execute_sql directly instead.
uint64_t run(Database& db, std::string_view sql) {
  auto rows = executor::execute_sql(db, sql);
  EXPECT_TRUE(rows.ok()) << sql << ": " << (rows.ok() ? "" : sql::parse_error_text(rows.error()));
  return rows.ok() ? *rows : 0;
}

// ASSERT_TRUE returns from this helper only, so the calling test continues after a failed put.
void put(Database& db, std::string_view slug, std::string_view text) { ASSERT_TRUE(db.put(slug, text).ok()); }

// The table must already have a schema, since the lookup result is dereferenced at once.
const schema::IndexHint& hint(const Database& db, std::string_view table) {
  return db.view().schemas().find(table)->indexes;
}

using Strings = std::vector<std::string>;

// Gin and gist share the fulltext list, so declaring title through both leaves one entry. A search
// declaration is identified by its whole field list in order: repeating (title, body) adds
// nothing, while (body, title) is a second one. The hash list holds _key although no statement
// declared it.
TEST(IndexDeclarations, ListsHoldEachFieldOnce) {
  Database db;
  run(db, "CREATE INDEX ON d USING gin (title)");
  run(db, "CREATE INDEX ON d USING gist (title)");
  EXPECT_EQ(hint(db, "d").fulltext, Strings{"title"});
  EXPECT_EQ(hint(db, "d").hash, Strings{"_key"});
  run(db, "CREATE INDEX ON d USING search (title, body)");
  run(db, "CREATE INDEX ON d USING search (title, body)");
  run(db, "CREATE INDEX ON d USING search (body, title)");
  EXPECT_EQ(hint(db, "d").search, (std::vector<Strings>{{"title", "body"}, {"body", "title"}}));
  run(db, "CREATE INDEX ON d USING btree (x)");
  EXPECT_EQ(hint(db, "d").build_versions.at("btree:x"), 1u);
}

// A hash declaration on x is served by an ordered index, found under btree_indexes. Dropping the
// hash declaration takes x off the hash list but leaves that index standing; only the btree drop
// removes it.
TEST(IndexDeclarations, HashBuildsTheOrderedIndexAndItsDropKeepsIt) {
  Database db;
  put(db, "d/1", R"({"_collection":"d","x":1})");
  run(db, "CREATE INDEX ON d USING hash (x)");
  ASSERT_NE(db.view().btree_indexes().find(seahash("d"), "x"), nullptr);
  run(db, "DROP INDEX ON d USING hash (x)");
  EXPECT_NE(db.view().btree_indexes().find(seahash("d"), "x"), nullptr);
  EXPECT_TRUE(hint(db, "d").hash == Strings{"_key"});
  run(db, "CREATE INDEX ON d USING btree (x)");
  run(db, "DROP INDEX ON d USING btree (x)");
  EXPECT_EQ(db.view().btree_indexes().find(seahash("d"), "x"), nullptr);
}

// The row and the vector offer data for every kind built here, so an absent index comes from
// replay and not from a lack of input. The declarations are still recorded, as the fulltext and
// vector hints show.
TEST(IndexDeclarations, ReplayBuildsOnlyOrderedIndexes) {
  Database db;
  put(db, "d/1", R"({"_collection":"d","x":1,"title":"hello","loc":{"type":"Point","coordinates":[1,2]}})");
  ASSERT_TRUE(db.put_vector("d/1", "emb", {1, 0}).ok());
  // Taken before the builds, so the later comparison shows that none of them built a text index.
  uint64_t builds = db.text_indexes().TEST_builds;
  // The hook gives access to the flag itself; build_index is then called directly, without passing
  // through a statement.
  TestHooks::replaying(db) = true;
  const Strings x{"x"}, title{"title"}, emb{"emb"}, loc{"loc"};
  db.build_index("d", sql::IndexKind::Btree, x);
  db.build_index("d", sql::IndexKind::Gin, title);
  db.build_index("d", sql::IndexKind::Bm25, title);
  db.build_index("d", sql::IndexKind::Gist, title);
  db.build_index("d", sql::IndexKind::Hnsw, emb);
  db.build_index("d", sql::IndexKind::Spatial, loc);
  TestHooks::replaying(db) = false;
  EXPECT_NE(db.view().btree_indexes().find(seahash("d"), "x"), nullptr);
  EXPECT_EQ(db.text_indexes().TEST_builds, builds);
  EXPECT_TRUE(db.text_indexes().gin.empty());
  EXPECT_TRUE(db.view().hnsw_graphs().empty());
  EXPECT_EQ(db.grid(), nullptr);
  EXPECT_EQ(hint(db, "d").fulltext, title);
  EXPECT_EQ(hint(db, "d").vector, emb);
}

// The counterpart of the replay test: outside replay the same kinds are built at once, and a drop
// takes the built structure away again.
TEST(IndexDeclarations, LiveBuildsOfEveryKind) {
  Database db;
  put(db, "d/1", R"({"_collection":"d","title":"hello world","loc":{"type":"Point","coordinates":[1,2]}})");
  ASSERT_TRUE(db.put_vector("d/1", "emb", {1, 0}).ok());
  run(db, "CREATE INDEX ON d USING gin (title)");
  run(db, "CREATE INDEX ON d USING bm25 (title)");
  run(db, "CREATE INDEX ON d USING hnsw (emb)");
  run(db, "CREATE INDEX ON d USING spatial (loc)");
  run(db, "CREATE INDEX ON d USING search (title)");
  EXPECT_NE(db.gin_index("title"), nullptr);
  EXPECT_NE(db.bm25_index("title"), nullptr);
  EXPECT_NE(db.search_index("d"), nullptr);
  EXPECT_NE(db.grid(), nullptr);
  EXPECT_EQ(db.view().hnsw_graphs().count("emb"), 1u);
  // The statement gave no parameters, so 16 is the default.
  EXPECT_EQ(TestHooks::hnsw_params(db).at("emb").m, 16u);
  // Build versions are kept per kind and field under a key such as gin:title, and the kinds are
  // numbered independently: gin stands at 3, bm25 at 1.
  EXPECT_EQ(hint(db, "d").build_versions.at("gin:title"), 3u);
  EXPECT_EQ(hint(db, "d").build_versions.at("bm25:title"), 1u);
  EXPECT_EQ(db.declared_vector_fields(), Strings{"emb"});
  run(db, "DROP INDEX ON d USING gin (title)");
  EXPECT_EQ(db.gin_index("title"), nullptr);
  run(db, "DROP INDEX ON d USING hnsw (emb)");
  EXPECT_EQ(db.view().hnsw_graphs().count("emb"), 0u);
  run(db, "DROP INDEX ON d USING search (title)");
  EXPECT_EQ(db.search_index("d"), nullptr);
}

// The checks count entries by kind, so whatever else is logged doesn't disturb them. REINDEX logs
// a creation only when it adds a declaration: btree (x) leaves the count at 1, hash (x) raises it
// to 2. A drop of an undeclared index logs nothing, whether it fails or, with IF EXISTS, returns
// 0.
TEST(StatementLog, IndexEntriesComeWhereTheirStatementsSay) {
  Database db;
  LogSpy spy;
  spy.attach(db);
  put(db, "d/1", R"({"_collection":"d","x":1,"name":"a"})");
  run(db, "CREATE INDEX ON d USING btree (x)");
  EXPECT_EQ(spy.count(kCreateIndex), 1u);
  run(db, "REINDEX ON d USING btree (x)");  // declared already
  EXPECT_EQ(spy.count(kCreateIndex), 1u);
  run(db, "REINDEX ON d USING hash (x)");  // adds a declaration
  EXPECT_EQ(spy.count(kCreateIndex), 2u);
  EXPECT_FALSE(executor::execute_sql(db, "DROP INDEX ON d USING gin (x)").ok());
  EXPECT_EQ(run(db, "DROP INDEX IF EXISTS ON d USING gin (x)"), 0u);
  EXPECT_EQ(spy.count(kDropIndex), 0u);
  run(db, "DROP INDEX ON d USING btree (x)");
  EXPECT_EQ(spy.count(kDropIndex), 1u);
}

// u/b is put before u/a, so the removals v/b, v/a follow the order of insertion; a sorted order
// would show them reversed. The spy is attached after the view is created, so that only the
// refresh is recorded.
TEST(StatementLog, DropTableIsOneEntryAndRefreshRemovesInMemberOrder) {
  Database db;
  LogSpy spy;
  put(db, "u/b", R"({"_collection":"u","name":"b"})");
  put(db, "u/a", R"({"_collection":"u","name":"a"})");
  EXPECT_EQ(run(db, "CREATE MATERIALIZED VIEW v AS SELECT _key, name FROM u"), 2u);
  spy.attach(db);
  EXPECT_EQ(run(db, "REFRESH MATERIALIZED VIEW v"), 2u);
  EXPECT_EQ(spy.count(kRemove), 2u);
  EXPECT_EQ(spy.removed, (Strings{"v/b", "v/a"}));
  // Assignment empties both lists, so the removals of the refresh don't count toward the drop. The
  // drop then reports two rows, yet logs a single entry and no removal per row.
  spy = LogSpy{};
  spy.attach(db);
  EXPECT_EQ(run(db, "DROP TABLE u"), 2u);
  EXPECT_EQ(spy.count(kDropTable), 1u);
  EXPECT_EQ(spy.count(kRemove), 0u);
}

// Of the row's fields only name gets a bm25 declaration, and just one entry is logged; the text id
// and the number n add none.
TEST(StatementLog, AutoindexLogsTheDeclarationsItAdds) {
  Database db;
  LogSpy spy;
  put(db, "u/1", R"({"_collection":"u","name":"a","id":"1","n":3})");
  spy.attach(db);
  run(db, "CREATE MATERIALIZED VIEW v AUTOINDEX AS SELECT * FROM u");
  EXPECT_EQ(spy.count(kCreateIndex), 1u);
  EXPECT_EQ(hint(db, "v").bm25, Strings{"name"});
}

// The spy is attached after the puts, so an empty list means that applying the entry logged
// nothing of any kind.
TEST(DropTable, ReplayedEntryDropsWithoutLogging) {
  Database db;
  LogSpy spy;
  put(db, "t/1", R"({"_collection":"t"})");
  put(db, "t/2", R"({"_collection":"t"})");
  put(db, "o/1", R"({"_collection":"o"})");
  spy.attach(db);
  db.apply_wal_entry(BasicWalDropTable<WalOwned>{"t"});
  EXPECT_TRUE(spy.kinds.empty());
  // Either outcome is accepted for the dropped table: no member list, or an empty one. The node
  // count below then shows that o/1 alone is left.
  EXPECT_FALSE(db.find_member_list(seahash("t")).has_value() && !db.find_member_list(seahash("t"))->empty());
  EXPECT_EQ(db.view().nodes().size(), 1u);
}

// Summary rows stand for no stored node, hence the empty key and node id 0. Quotes inside names
// must come out escaped, or the payload would not be valid JSON.
TEST(ShowRows, EdgeSummaryRowsFrom) {
  query::HitRecords rows = edge_summary_rows_from({{"placed", 3}}, "users");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].key, "");
  EXPECT_EQ(rows[0].node_id, 0u);
  EXPECT_EQ(json::to_string(*rows[0].payload), R"({"count":3,"from":"users","type":"placed"})");
  rows = edge_summary_rows_from_to({{"a\"b", 1}}, "x", "y\"z");
  EXPECT_EQ(json::to_string(*rows[0].payload), R"({"count":1,"from":"x","to":"y\"z","type":"a\"b"})");
  EXPECT_TRUE(edge_summary_rows({}).empty());
}

// t/b was never put, so its id has no node and is passed over, while the others keep their order.
// Without an id list there are no spots at all.
TEST(AlterTableHelper, SkipsIdsTheNodeMapLacks) {
  Database db;
  put(db, "t/a", R"({"_collection":"t"})");
  put(db, "t/c", R"({"_collection":"t"})");
  std::vector<NodeId> ids{seahash("t/a"), seahash("t/b"), seahash("t/c")};
  std::vector<PayloadSpot> spots = alter_table_helper(ids, db.view().nodes());
  ASSERT_EQ(spots.size(), 2u);
  EXPECT_EQ(spots[0].id, seahash("t/a"));
  EXPECT_EQ(spots[1].id, seahash("t/c"));
  EXPECT_EQ(spots[1].length, db.resolve_node(seahash("t/c"))->payload_len);
  EXPECT_TRUE(alter_table_helper(std::nullopt, db.view().nodes()).empty());
}

struct SourceCase {
  const char* text;
  std::optional<std::string> source;
};

class FindMatchSource : public ::testing::TestWithParam<SourceCase> {};

TEST_P(FindMatchSource, FindsTheFirstLabel) {
  EXPECT_EQ(sql::find_match_source(GetParam().text), GetParam().source) << GetParam().text;
}

// The keyword matches in either case but only as a whole word, so rematch and matches give
// nothing. The source runs from the first colon to a space, brace or closing parenthesis, which
// makes (a:b:c) give b:c. Without a colon the name itself is used, as in (p). A space right after
// the opening parenthesis gives no source.
INSTANTIATE_TEST_SUITE_P(
    Texts, FindMatchSource,
    ::testing::Values(SourceCase{"SELECT p.name FROM MATCH (p:people)-[:knows]->(f)", "people"},
                      SourceCase{"select * from match (:Person {age: 3})", "Person"},
                      SourceCase{"MATCH (a:b:c)", "b:c"}, SourceCase{"MATCH (p)", "p"},
                      SourceCase{"MATCH (p:people{age: 3})", "people"},
                      SourceCase{"rematch(x:y)", std::nullopt}, SourceCase{"matches (x:y)", std::nullopt},
                      SourceCase{"match", std::nullopt}, SourceCase{"MATCH ( p:people)", std::nullopt},
                      SourceCase{"SELECT * FROM users", std::nullopt}));

}  // namespace
