// The statement parser: one table of (text, parameters, statement dump) and
// one of (text, parameters, exact refusal), over every statement kind, and
// the checks of the two guarantees that make a Statement safe to run: the
// whole text is one complete statement, and no nesting can exhaust the
// stack.
//
// The dump writes a statement's kind and fields as compact JSON, steps in
// their plan JSON form, schemas and operations in theirs, payload and
// attribute texts as the JSON they hold. In expected dumps H(text) stands
// for SeaHash of the text.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/hash.h"
#include "common/json_fields.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "query/plan/plan_json.h"
#include "schema/schema_json.h"
#include "sql/statement_parser.h"

using namespace quendal;
using namespace quendal::sql;
using json_fields::Fields;

namespace {

// ---- The dump

void raw(Fields& f, const std::string& json_text) {
  f.item([&](std::string& out) { out.append(json_text); });
}

void optional_raw(Fields& f, const std::optional<std::string>& json_text) {
  if (json_text) raw(f, *json_text);
  else raw(f, "null");
}

void steps(Fields& f, const std::vector<query::Step>& list) { raw(f, query::step_list_json(list)); }

void vectors(Fields& f, const VectorColumns& columns) {
  f.item([&](std::string& out) {
    Fields list(out, '[');
    for (const auto& column : columns)
      list.item([&](std::string& o) { Fields(o, '[').text(column.first).f32s(column.second).close(); });
    list.close();
  });
}

void assignments(Fields& f, const Assignments& list) {
  f.item([&](std::string& out) {
    Fields items(out, '[');
    for (const auto& assigned : list)
      items.item([&](std::string& o) { Fields(o, '[').text(assigned.first).value(assigned.second).close(); });
    items.close();
  });
}

void texts(Fields& f, const std::vector<std::string>& list) {
  f.item([&](std::string& out) {
    Fields items(out, '[');
    for (const std::string& s : list) items.text(s);
    items.close();
  });
}

void object_or_null(Fields& f, const std::optional<json::Object>& map) {
  if (map) f.value(json::Value(*map));
  else raw(f, "null");
}

struct Dump {
  std::string& out;

  void operator()(const stmt::InsertOne& s) const {
    Fields f(out, '{');
    f.name("kind").text("InsertOne").name("collection").text(s.collection).name("slug").text(s.slug);
    f.name("payload");
    raw(f, s.payload);
    f.name("vectors");
    vectors(f, s.vectors);
    f.close();
  }
  void operator()(const stmt::Delete& s) const {
    Fields f(out, '{');
    f.name("kind").text("Delete").name("steps");
    steps(f, s.steps);
    f.close();
  }
  void operator()(const stmt::Update& s) const {
    Fields f(out, '{');
    f.name("kind").text("Update").name("steps");
    steps(f, s.steps);
    f.name("assignments");
    assignments(f, s.assignments);
    f.close();
  }
  void operator()(const stmt::InsertMany& s) const {
    Fields f(out, '{');
    f.name("kind").text("InsertMany").name("collection").text(s.collection).name("rows");
    f.item([&](std::string& o) {
      Fields rows(o, '[');
      for (const InsertRow& row : s.rows)
        rows.item([&](std::string& r) {
          Fields fr(r, '{');
          fr.name("slug").text(row.slug).name("payload");
          raw(fr, row.payload);
          fr.name("vectors");
          vectors(fr, row.vectors);
          fr.close();
        });
      rows.close();
    });
    f.close();
  }
  void operator()(const stmt::InsertEdge& s) const {
    Fields f(out, '{');
    f.name("kind").text("InsertEdge").name("edges");
    f.item([&](std::string& o) {
      Fields edges(o, '[');
      for (const EdgeSpec& e : s.edges)
        edges.item([&](std::string& r) {
          Fields fe(r, '[');
          fe.text(e.from).text(e.to).text(e.edge_type);
          optional_raw(fe, e.props);
          fe.close();
        });
      edges.close();
    });
    f.close();
  }
  void operator()(const stmt::DeleteEdge& s) const {
    Fields f(out, '{');
    f.name("kind").text("DeleteEdge").name("edges");
    f.item([&](std::string& o) {
      Fields edges(o, '[');
      for (const EdgeMatch& e : s.edges)
        edges.item([&](std::string& r) {
          Fields fe(r, '[');
          fe.text(e.from).text(e.to).text(e.edge_type);
          object_or_null(fe, e.props);
          fe.close();
        });
      edges.close();
    });
    f.close();
  }
  void operator()(const stmt::UpdateEdge& s) const {
    Fields f(out, '{');
    f.name("kind").text("UpdateEdge").name("from").text(s.from).name("to").text(s.to);
    f.name("edge_type").text(s.edge_type).name("sets");
    assignments(f, s.sets);
    f.name("props");
    object_or_null(f, s.props);
    f.close();
  }
  void operator()(const stmt::MatchInsert& s) const {
    Fields f(out, '{');
    f.name("kind").text("MatchInsert").name("steps");
    steps(f, s.steps);
    f.name("target").text(s.target).name("edge_type").text(s.edge_type).name("props");
    optional_raw(f, s.props);
    f.close();
  }
  void operator()(const stmt::CreateTable& s) const {
    Fields f(out, '{');
    f.name("kind").text("CreateTable").name("name").text(s.name).name("schema");
    raw(f, schema::table_schema_to_json(s.schema));
    f.close();
  }
  void operator()(const stmt::CreateIndex& s) const {
    Fields f(out, '{');
    f.name("kind").text("CreateIndex").name("table").text(s.table).name("fields");
    texts(f, s.fields);
    f.name("name");
    if (s.name) f.text(*s.name);
    else raw(f, "null");
    f.name("using").text(index_kind_word(s.kind)).close();
  }
  void operator()(const stmt::CreateMaterializedView& s) const {
    Fields(out, '{').name("kind").text("CreateMaterializedView").name("name").text(s.name)
        .name("query").text(s.query).name("autoindex").boolean(s.autoindex).close();
  }
  void operator()(const stmt::RefreshMaterializedView& s) const {
    Fields(out, '{').name("kind").text("RefreshMaterializedView").name("name").text(s.name).close();
  }
  void operator()(const stmt::DropTable& s) const {
    Fields(out, '{').name("kind").text("DropTable").name("name").text(s.name)
        .name("if_exists").boolean(s.if_exists).close();
  }
  void operator()(const stmt::DropIndex& s) const {
    Fields(out, '{').name("kind").text("DropIndex").name("table").text(s.table).name("field")
        .text(s.field).name("if_exists").boolean(s.if_exists).name("using")
        .text(index_kind_word(s.kind)).close();
  }
  void operator()(const stmt::AlterTable& s) const {
    Fields f(out, '{');
    f.name("kind").text("AlterTable").name("table").text(s.table).name("op");
    raw(f, schema::alter_op_to_json(s.op));
    f.close();
  }
  void operator()(const stmt::Reindex& s) const {
    Fields f(out, '{');
    f.name("kind").text("Reindex").name("table").text(s.table).name("fields");
    texts(f, s.fields);
    f.name("using").text(index_kind_word(s.kind)).close();
  }
  void operator()(const stmt::Begin&) const { out.append(R"({"kind":"Begin"})"); }
  void operator()(const stmt::Commit&) const { out.append(R"({"kind":"Commit"})"); }
  void operator()(const stmt::Rollback&) const { out.append(R"({"kind":"Rollback"})"); }
  void operator()(const stmt::Compact&) const { out.append(R"({"kind":"Compact"})"); }
  void operator()(const stmt::SetWalFormat& s) const {
    Fields(out, '{').name("kind").text("SetWalFormat").name("binary").boolean(s.binary).close();
  }
  void operator()(const stmt::SetWalMode& s) const {
    Fields(out, '{').name("kind").text("SetWalMode").name("logical").boolean(s.logical).close();
  }
  void operator()(const stmt::SetWalSync& s) const {
    Fields(out, '{').name("kind").text("SetWalSync").name("mode").u64(s.mode).close();
  }
};

std::string dump(const Statement& s) {
  std::string out;
  std::visit(Dump{out}, s.kind);
  return out;
}

// H(text) replaced by the decimal SeaHash of text.
std::string expand_hashes(std::string expected) {
  for (size_t at = expected.find("H("); at != std::string::npos; at = expected.find("H(", at)) {
    const size_t close = expected.find(')', at);
    const std::string text = expected.substr(at + 2, close - at - 2);
    const std::string hash = std::to_string(seahash(text));
    expected.replace(at, close - at + 1, hash);
    at += hash.size();
  }
  return expected;
}

std::vector<json::Value> params_of(const std::string& json_array) {
  if (json_array.empty()) return {};
  return json::parse(json_array)->as_array();
}

ParseResult<Statement> parse(const std::string& text, const std::string& params = "") {
  return parse_statement(text, params_of(params));
}

std::string error_of(const std::string& text, const std::string& params = "") {
  auto r = parse(text, params);
  if (r.ok()) return "parsed: " + dump(*r);
  return parse_error_text(r.error());
}

struct ParseCase {
  std::string text;
  std::string expected;     // a dump, or the exact refusal
  std::string params = "";  // a JSON array
};

std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << c.text; }

class StatementDump : public ::testing::TestWithParam<ParseCase> {};

TEST_P(StatementDump, Parses) {
  const ParseCase& c = GetParam();
  auto r = parse(c.text, c.params);
  ASSERT_TRUE(r.ok()) << parse_error_text(r.error());
  EXPECT_EQ(dump(*r), expand_hashes(c.expected));
}

class StatementRefusal : public ::testing::TestWithParam<ParseCase> {};

TEST_P(StatementRefusal, FailsWithMessage) {
  const ParseCase& c = GetParam();
  EXPECT_EQ(error_of(c.text, c.params), c.expected);
}

const std::string kHint = R"({"hash":["_key"],"range":[],"fulltext":[],"bm25":[],"spatial":[]})";

std::string col(const std::string& name, const std::string& ty, bool pk = false, bool ts = false,
                bool uuid4 = false, const std::string& uuid5 = "null", const std::string& gen = "null") {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return R"({"name":")" + name + R"(","ty":")" + ty + R"(","is_primary_key":)" + b(pk) +
         R"(,"is_timestamptz":)" + b(ts) + R"(,"default_now":)" + b(ts) + R"(,"default_uuid4":)" +
         b(uuid4) + R"(,"default_uuid5":)" + uuid5 + R"(,"generated":)" + gen + "}";
}

const std::string kKeyCol = col("_key", "Text", true, false, true);
const std::string kTimeCols =
    R"({"name":"_created_unix","ty":"Integer","is_primary_key":false,"is_timestamptz":false,"default_now":true,"default_uuid4":false,"default_uuid5":null,"generated":null},)"
    R"({"name":"_updated_unix","ty":"Integer","is_primary_key":false,"is_timestamptz":false,"default_now":true,"default_uuid4":false,"default_uuid5":null,"generated":null})";

// A CREATE TABLE dump of table t with its declared columns (already
// joined), `_key` added in front unless `has_key`.
std::string table(const std::string& name, const std::string& declared, bool has_key = false) {
  std::string fields = has_key ? declared : kKeyCol + "," + declared;
  return R"({"kind":"CreateTable","name":")" + name + R"(","schema":{"collection":")" + name +
         R"(","fields":[)" + fields + "," + kTimeCols + R"(],"indexes":)" + kHint + "}}";
}

// A generated column g of type TEXT.
std::string gen_col(const std::string& expr) { return col("g", "Text", false, false, false, "null", expr); }

INSTANTIATE_TEST_SUITE_P(
    SmallStatements, StatementDump,
    ::testing::Values(
        ParseCase{"create materialized view v as select * from t;",
                  R"({"kind":"CreateMaterializedView","name":"v","query":"select * from t","autoindex":false})"},
        ParseCase{"CREATE MATERIALIZED VIEW v AUTOINDEX AS SELECT a FROM T",
                  R"({"kind":"CreateMaterializedView","name":"v","query":"SELECT a FROM T","autoindex":true})"},
        ParseCase{"CREATE MATERIALIZED VIEW a_as_b AS SELECT 1",
                  R"({"kind":"CreateMaterializedView","name":"a_as_b","query":"_b AS SELECT 1","autoindex":false})"},
        ParseCase{"CREATE MATERIALIZED VIEW has_x AS SELECT 1",
                  R"({"kind":"CreateMaterializedView","name":"has_x","query":"SELECT 1","autoindex":false})"},
        ParseCase{"CREATE MATERIALIZED VIEW v AS SELECT * FROM t WHERE a = $1",
                  R"({"kind":"CreateMaterializedView","name":"v","query":"SELECT * FROM t WHERE a = $1","autoindex":false})",
                  "[5]"},
        ParseCase{"REFRESH VIEW v;", R"({"kind":"RefreshMaterializedView","name":"v"})"},
        ParseCase{"refresh materialized view v", R"({"kind":"RefreshMaterializedView","name":"v"})"},
        ParseCase{"DROP TABLE IF EXISTS public.users", R"({"kind":"DropTable","name":"users","if_exists":true})"},
        ParseCase{"drop table t;;", R"({"kind":"DropTable","name":"t","if_exists":false})"},
        ParseCase{"DROP INDEX IF EXISTS ON docs USING bm25 (body)",
                  R"({"kind":"DropIndex","table":"docs","field":"body","if_exists":true,"using":"bm25"})"},
        ParseCase{"REINDEX ON docs USING HNSW (title_vec, body_vec)",
                  R"({"kind":"Reindex","table":"docs","fields":["title_vec","body_vec"],"using":"hnsw"})"},
        ParseCase{"SET wal_mode = Logical", R"({"kind":"SetWalMode","logical":true})"},
        ParseCase{"SET WAL_SYNC = 'barrier'", R"({"kind":"SetWalSync","mode":1})"},
        ParseCase{"set wal_format = BINARY", R"({"kind":"SetWalFormat","binary":true})"},
        ParseCase{"SET WAL_SYNC = os", R"({"kind":"SetWalSync","mode":2})"},
        ParseCase{"BEGIN TRANSACTION", R"({"kind":"Begin"})"},
        ParseCase{"commit work", R"({"kind":"Commit"})"},
        ParseCase{"ROLLBACK;", R"({"kind":"Rollback"})"},
        ParseCase{"COMPACT", R"({"kind":"Compact"})"}));

INSTANTIATE_TEST_SUITE_P(
    Ddl, StatementDump,
    ::testing::Values(
        ParseCase{"CREATE TABLE users (name TEXT, email TEXT)",
                  table("users", col("name", "Text") + "," + col("email", "Text"))},
        ParseCase{"CREATE TABLE t (_key TEXT PRIMARY KEY, title TEXT)",
                  table("t", col("_key", "Text", true) + "," + col("title", "Text"), true)},
        ParseCase{"CREATE TABLE t (_key TEXT, x INTEGER)",
                  table("t", col("_key", "Text") + "," + col("x", "Integer"), true)},
        ParseCase{"CREATE TABLE t (created_at TEXT, start_time INTEGER, CREATED_AT REAL, at JSON)",
                  table("t", col("created_at", "Text", false, true) + "," +
                                 col("start_time", "Integer", false, true) + "," +
                                 col("CREATED_AT", "Real") + "," + col("at", "Json"))},
        ParseCase{"CREATE TABLE t (a TEXT DEFAULT uuidv4(), b TEXT DEFAULT UUIDV5('ns', 'n'), "
                  "c TEXT DEFAULT UUIDV5($1, $2))",
                  table("t", col("a", "Text", false, false, true) + "," +
                                 col("b", "Text", false, false, false, R"(["ns","n"])") + "," +
                                 col("c", "Text", false, false, false, R"(["p","q"])")),
                  R"(["p","q"])"},
        ParseCase{"CREATE TABLE Public.t (a BOOL, b boolean, c timestamptz, d geo, e Vector)",
                  table("t", col("a", "Bool") + "," + col("b", "Bool") + "," + col("c", "Timestamptz") +
                                 "," + col("d", "Geo") + "," + col("e", "Vector"))},
        ParseCase{"CREATE TABLE t (_created_unix INTEGER)",
                  table("t", col("_created_unix", "Integer"))},
        ParseCase{"CREATE TABLE t (g TEXT GENERATED ALWAYS AS (first || ' ' || last) STORED)",
                  table("t", gen_col(R"({"Concat":[{"Field":"first"},{"Lit":" "},{"Field":"last"}]})"))},
        ParseCase{"CREATE TABLE t (g TEXT GENERATED AS (lower(email)))",
                  table("t", gen_col(R"({"Lower":{"Field":"email"}})"))},
        ParseCase{"CREATE TABLE t (g TEXT GENERATED AS (concat_ws(', ', city, country)))",
                  table("t", gen_col(R"({"ConcatWs":[", ",[{"Field":"city"},{"Field":"country"}]]})"))},
        ParseCase{"CREATE TABLE t (g TEXT GENERATED AS (coalesce(nick, name)))",
                  table("t", gen_col(R"({"Coalesce":[{"Field":"nick"},{"Field":"name"}]})"))},
        ParseCase{"CREATE TABLE t (g TEXT GENERATED AS (UPPER(concat(a, (b || c)))))",
                  table("t", gen_col(R"({"Upper":{"Concat":[{"Field":"a"},{"Concat":[{"Field":"b"},{"Field":"c"}]}]}})"))},
        ParseCase{"CREATE INDEX ON docs USING BTREE (year)",
                  R"({"kind":"CreateIndex","table":"docs","fields":["year"],"name":null,"using":"btree"})"},
        ParseCase{"CREATE INDEX by_year ON docs USING btree (year, month)",
                  R"({"kind":"CreateIndex","table":"docs","fields":["year","month"],"name":"by_year","using":"btree"})"},
        ParseCase{"ALTER TABLE t ADD COLUMN n INTEGER NOT NULL",
                  R"({"kind":"AlterTable","table":"t","op":{"op":"add_column","def":)" + col("n", "Integer") + "}}"},
        ParseCase{"ALTER TABLE t ADD id TEXT PRIMARY KEY",
                  R"({"kind":"AlterTable","table":"t","op":{"op":"add_column","def":)" + col("id", "Text", true) + "}}"},
        ParseCase{"ALTER TABLE t ADD seen_at INTEGER NOT PRIMARY KEY DEFAULT UUIDV4() GENERATED AS (x)",
                  R"({"kind":"AlterTable","table":"t","op":{"op":"add_column","def":)" +
                      col("seen_at", "Integer", true, true, true, "null", R"({"Field":"x"})") + "}}"},
        ParseCase{"ALTER TABLE t DROP COLUMN IF EXISTS n",
                  R"({"kind":"AlterTable","table":"t","op":{"op":"drop_column","name":"n","if_exists":true}})"},
        ParseCase{"ALTER TABLE t DROP n",
                  R"({"kind":"AlterTable","table":"t","op":{"op":"drop_column","name":"n","if_exists":false}})"},
        ParseCase{"ALTER TABLE t RENAME COLUMN a TO b",
                  R"({"kind":"AlterTable","table":"t","op":{"op":"rename_column","old_name":"a","new_name":"b"}})"},
        ParseCase{"ALTER TABLE t RENAME TO t2",
                  R"({"kind":"AlterTable","table":"t","op":{"op":"rename_table","new_name":"t2"}})"},
        ParseCase{"ALTER TABLE t ALTER COLUMN n TYPE REAL",
                  R"({"kind":"AlterTable","table":"t","op":{"op":"alter_column_type","name":"n","ty":"Real"}})"}));

INSTANTIATE_TEST_SUITE_P(
    Rows, StatementDump,
    ::testing::Values(
        ParseCase{"INSERT INTO users (_key, name) VALUES ('u1', 'Ann')",
                  R"({"kind":"InsertOne","collection":"users","slug":"users/u1","payload":{"_collection":"users","_id":"users/u1","_key":"u1","name":"Ann"},"vectors":[]})"},
        ParseCase{"INSERT INTO t (_key, n, p) VALUES ('a', 42, $1)",
                  R"({"kind":"InsertOne","collection":"t","slug":"t/a","payload":{"_collection":"t","_id":"t/a","_key":"a","n":42.0,"p":42},"vectors":[]})",
                  "[42]"},
        ParseCase{"INSERT INTO t (_key, v, e) VALUES ('a', [0.5, 1, 2], [])",
                  R"({"kind":"InsertOne","collection":"t","slug":"t/a","payload":{"_collection":"t","_id":"t/a","_key":"a","e":[]},"vectors":[["v",[0.5,1.0,2.0]]]})"},
        ParseCase{"INSERT INTO t (a, b, c, d) VALUES (' [1, 2] ', '{\"a\":1}', '{not json}', $1)",
                  R"({"kind":"InsertOne","collection":"t","slug":"","payload":{"_collection":"t","a":[1,2],"b":{"a":1},"c":"{not json}","d":[1,"x"]},"vectors":[]})",
                  R"([[1, "x"]])"},
        ParseCase{"INSERT INTO t (v, w) VALUES ($1, '[3]')",
                  R"({"kind":"InsertOne","collection":"t","slug":"","payload":{"_collection":"t","w":[3]},"vectors":[["v",[1.0,2.5]]]})",
                  "[[1, 2.5]]"},
        ParseCase{"INSERT INTO t (name) VALUES ('x')",
                  R"({"kind":"InsertOne","collection":"t","slug":"","payload":{"_collection":"t","name":"x"},"vectors":[]})"},
        ParseCase{"INSERT INTO t (a, a, _key, _key, _collection) VALUES (1, 2, 'k1', 'k2', 'other')",
                  R"({"kind":"InsertOne","collection":"t","slug":"t/k1","payload":{"_collection":"other","_id":"t/k1","_key":"k2","a":2.0},"vectors":[]})"},
        ParseCase{"INSERT INTO public.t (_key) VALUES ('a/b'), ('c')",
                  R"({"kind":"InsertMany","collection":"t","rows":[{"slug":"t/a/b","payload":{"_collection":"t","_id":"t/a/b","_key":"a/b"},"vectors":[]},{"slug":"t/c","payload":{"_collection":"t","_id":"t/c","_key":"c"},"vectors":[]}]})"},
        ParseCase{"DELETE FROM users WHERE _key = 'u1' AND age > 3",
                  R"({"kind":"Delete","steps":[{"One":H(users/u1)},{"WhereGt":["age",3.0]}]})"},
        ParseCase{"DELETE FROM users WHERE age > 3 OR _key = 'u1'",
                  R"({"kind":"Delete","steps":[{"Collection":H(users)},{"WhereOr":[[{"WhereGt":["age",3.0]}],[{"WhereEq":["_key","u1"]}]]}]})"},
        ParseCase{"DELETE FROM users WHERE _key = 5 AND _key = 'a' AND _key = 'b'",
                  R"({"kind":"Delete","steps":[{"One":H(users/a)},{"WhereEq":["_key",5.0]},{"WhereEq":["_key","b"]}]})"},
        ParseCase{"DELETE FROM ALL WHERE _key = 'u1'",
                  R"({"kind":"Delete","steps":["All",{"WhereEq":["_key","u1"]}]})"},
        ParseCase{"DELETE FROM users", R"({"kind":"Delete","steps":[{"Collection":H(users)}]})"},
        ParseCase{"DELETE FROM t WHERE BM25(body, 'red') > 0.5",
                  R"({"kind":"Delete","steps":[{"Collection":H(t)},{"Bm25Filter":["body","red",0.5]}]})"},
        ParseCase{"UPDATE users SET a = 1, b = 'x' WHERE _key = 'u1'",
                  R"({"kind":"Update","steps":[{"One":H(users/u1)}],"assignments":[["a",1.0],["b","x"]]})"},
        ParseCase{"UPDATE all SET tag = $1", R"({"kind":"Update","steps":[{"Collection":H(all)}],"assignments":[["tag","k"]]})",
                  R"(["k"])"}));

INSTANTIATE_TEST_SUITE_P(
    Edges, StatementDump,
    ::testing::Values(
        ParseCase{"INSERT ('people/a')-[:knows {since: 2020}]->('people/b')",
                  R"({"kind":"InsertEdge","edges":[["people/a","people/b","knows",{"since":2020.0}]]})"},
        ParseCase{"INSERT ('a/1')-[:t {}]->('b/1'), ($1)-[:t]->('b/2')",
                  R"({"kind":"InsertEdge","edges":[["a/1","b/1","t",null],["a/2","b/2","t",null]]})", R"(["a/2"])"},
        ParseCase{"INSERT ('a/1')-[:t {a: 1 b: 2}]->('b/1'), ('a/1')-[:t {a: 1, b: 2, a: 3,}]->('b/1')",
                  R"({"kind":"InsertEdge","edges":[["a/1","b/1","t",{"a":1.0,"b":2.0}],["a/1","b/1","t",{"a":3.0,"b":2.0}]]})"},
        ParseCase{"DELETE ('a/1')-[:t {}]->('b/1'), ('a/1')-[:t]->('b/1')",
                  R"({"kind":"DeleteEdge","edges":[["a/1","b/1","t",{}],["a/1","b/1","t",null]]})"},
        ParseCase{"UPDATE ('a/1')-[:t {w: 1}]->('b/1') SET w = 2, e.note = 'x' WHERE e.since = 2020",
                  R"({"kind":"UpdateEdge","from":"a/1","to":"b/1","edge_type":"t","sets":[["w",2.0],["note","x"]],"props":{"since":2020.0,"w":1.0}})"},
        ParseCase{"UPDATE ('a/1')-[:t]->('b/1') SET w = 2",
                  R"({"kind":"UpdateEdge","from":"a/1","to":"b/1","edge_type":"t","sets":[["w",2.0]],"props":null})"},
        ParseCase{"MATCH (p:people) WHERE p.age > 30 AND p.city = 'Oslo' INSERT (p)-[:lives]->(city/oslo)",
                  R"({"kind":"MatchInsert","steps":[{"Collection":H(people)},{"WhereGt":["age",30.0]},{"WhereEq":["city","Oslo"]}],"target":"city/oslo","edge_type":"lives","props":null})"},
        ParseCase{"MATCH (p) INSERT (p)-[:t {w: 1}]->(x/1)",
                  R"({"kind":"MatchInsert","steps":[],"target":"x/1","edge_type":"t","props":{"w":1.0}})"},
        ParseCase{"MATCH (p:people) INSERT (p)-[knows](x/1)",
                  R"({"kind":"MatchInsert","steps":[{"Collection":H(people)}],"target":"x/1","edge_type":"knows","props":null})"},
        ParseCase{"MATCH (p:people) INSERT (p)-[:t]->(c:classroom {_key: 'C'})",
                  R"({"kind":"MatchInsert","steps":[{"Collection":H(people)}],"target":"classroom/C","edge_type":"t","props":null})"},
        ParseCase{"MATCH (p:people {age: 30}) WHERE p.n <= $1 INSERT (p)-[:t]->('x/1')",
                  R"({"kind":"MatchInsert","steps":[{"Collection":H(people)},{"WhereEq":["age",30.0]},{"WhereLte":["n",7]}],"target":"x/1","edge_type":"t","props":null})",
                  "[7]"}));

INSTANTIATE_TEST_SUITE_P(
    EntryAndSmallStatements, StatementRefusal,
    ::testing::Values(
        ParseCase{"", "unexpected end of input, expected INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, "
                      "REINDEX, COMPACT, SET, BEGIN, COMMIT, or ROLLBACK"},
        ParseCase{" ;; ", "unexpected end of input, expected INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, "
                          "REINDEX, COMPACT, SET, BEGIN, COMMIT, or ROLLBACK"},
        ParseCase{"SELECT * FROM t", "expected INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, REINDEX, "
                                     "COMPACT, SET, BEGIN, COMMIT, or ROLLBACK, got `Kw(Select)`"},
        ParseCase{"SHOW TABLES", "expected INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, REINDEX, "
                                 "COMPACT, SET, BEGIN, COMMIT, or ROLLBACK, got `Kw(Show)`"},
        ParseCase{"users", "expected INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, REINDEX, "
                           "COMPACT, SET, BEGIN, COMMIT, or ROLLBACK, got `Ident(\"users\")`"},
        ParseCase{"create materialized view v as", "expected TABLE, got `Ident(\"materialized\")`"},
        ParseCase{"refresh view", "expected INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, REINDEX, "
                                  "COMPACT, SET, BEGIN, COMMIT, or ROLLBACK, got `Ident(\"refresh\")`"},
        ParseCase{"DROP", "expected TABLE or INDEX, got `Eof`"},
        ParseCase{"DROP TABLE IF t", "expected EXISTS, got `Ident(\"t\")`"},
        ParseCase{"DROP TABLE x.users", "schema \"x\" does not exist"},
        ParseCase{"DROP INDEX idx", "expected ON, got `Ident(\"idx\")`"},
        ParseCase{"DROP INDEX ON t USING fulltext (a)",
                  "expected BTREE, HASH, GIN, GIST, BM25, SPATIAL, HNSW, or SEARCH, got `FULLTEXT`"},
        ParseCase{"REINDEX ON docs USING fulltext (a)",
                  "expected btree, hash, gin, gist, bm25, spatial, hnsw, or search, got `fulltext`"},
        ParseCase{"SET WAL_SYNC full", "expected =, got `Ident(\"full\")`"},
        ParseCase{"SET WAL_SYNC", "expected =, got `Eof`"},
        ParseCase{"SET FOO = 1", "expected WAL_FORMAT, WAL_MODE, or WAL_SYNC, got `FOO`"},
        ParseCase{"SET WAL_FORMAT = xml", "expected json or binary, got `xml`"},
        ParseCase{"SET WAL_MODE = Mixed", "expected physical or logical, got `mixed`"},
        ParseCase{"SET WAL_SYNC = FULLY", "expected full, barrier, or os, got `fully`"},
        ParseCase{"INSERT", "unexpected end of input, expected INTO or ("},
        ParseCase{"DELETE users", "expected FROM or (, got `Ident(\"users\")`"}));

INSTANTIATE_TEST_SUITE_P(
    DdlRefusals, StatementRefusal,
    ::testing::Values(
        ParseCase{"CREATE TABLE t (id TEXT PRIMARY KEY)", "expected ), got `Kw(Primary)`"},
        ParseCase{"CREATE TABLE t (x TEXT NOT NULL)", "expected ), got `Kw(Not)`"},
        ParseCase{"CREATE TABLE t (x VARCHAR)",
                  "expected TEXT, INTEGER, REAL, BOOLEAN, TIMESTAMPTZ, GEO, VECTOR, or JSON, got `VARCHAR`"},
        ParseCase{"CREATE TABLE t (v VECTOR(3))", "expected ), got `LParen`"},
        ParseCase{"CREATE TABLE t (id TEXT DEFAULT NOW)", "expected ), got `Ident(\"NOW\")`"},
        ParseCase{"CREATE TABLE x.t (a TEXT)", "schema \"x\" does not exist"},
        ParseCase{"CREATE TABLE $1 (a TEXT)", "expected identifier, got `Param(1)`", "[\"t\"]"},
        ParseCase{"CREATE TABLE t (a TEXT DEFAULT UUIDV5($1, $2))", "parameter $2: expected string",
                  R"(["ns", 5])"},
        ParseCase{"CREATE TABLE t (a TEXT DEFAULT UUIDV5($1, $3))",
                  "parameter $3 out of range (only 2 parameter(s) provided)", R"(["ns", "n"])"},
        ParseCase{"CREATE TABLE t (g TEXT GENERATED AS (concat_ws(sep, a)))",
                  "expected string literal, got `Ident(\"sep\")`"},
        ParseCase{"CREATE TABLE t (g TEXT GENERATED AS (key))",
                  "expected generated expression (field, string, ||, concat_ws, lower, upper, coalesce), "
                  "got `Kw(Key)`"},
        ParseCase{"CREATE TABLE t (g TEXT GENERATED AS (foo(a)))", "expected ), got `LParen`"},
        ParseCase{"CREATE TABLE t (g TEXT GENERATED AS (a ||))",
                  "expected generated expression (field, string, ||, concat_ws, lower, upper, coalesce), "
                  "got `RParen`"},
        ParseCase{"CREATE INDEX ON t USING fulltext (a)",
                  "expected btree, hash, gin, gist, bm25, spatial, hnsw, or search, got `fulltext`"},
        ParseCase{"ALTER TABLE t RENAME a TO b", "expected COLUMN or TO, got `Ident(\"a\")`"},
        ParseCase{"ALTER TABLE t TRUNCATE", "expected ADD, DROP, RENAME, or ALTER, got `Ident(\"TRUNCATE\")`"},
        ParseCase{"ALTER TABLE t", "expected ADD, DROP, RENAME, or ALTER, got `Eof`"},
        ParseCase{"ALTER TABLE t ALTER n KIND REAL", "expected TYPE, got `KIND`"}));

INSTANTIATE_TEST_SUITE_P(
    RowRefusals, StatementRefusal,
    ::testing::Values(
        ParseCase{"INSERT INTO t VALUES (1)", "expected (, got `Kw(Values)`"},
        ParseCase{"UPDATE t SET n = 1, _id = 't/k' WHERE _key = 'a'",
                  "invalid value: cannot UPDATE _id (row identity); INSERT the row under the new key and DELETE the "
                  "old one instead"},
        ParseCase{"INSERT INTO t (a, b) VALUES (1)", "field count (2) does not match value count (1)"},
        ParseCase{"INSERT INTO t (a, b) VALUES (1, 2), (3)", "field count (2) does not match value count (1)"},
        ParseCase{"INSERT INTO t (_key) VALUES (7)", "invalid value: _key must be a string, got 7.0"},
        ParseCase{"INSERT INTO t (_key) VALUES (NULL)", "invalid value: _key must be a string, got null"},
        ParseCase{"INSERT INTO x.t (a) VALUES (1)", "schema \"x\" does not exist"},
        ParseCase{"UPDATE users SET a 1", "expected =, got `Num(1.0)`"},
        ParseCase{"UPDATE users SET a", "unexpected end of input, expected ="},
        ParseCase{"DELETE FROM 'users'", "expected collection name or ALL, got `Str(\"users\")`"},
        ParseCase{"DELETE FROM t WHERE price > 'abc'", "expected number, got `Str(\"abc\")`"}));

INSTANTIATE_TEST_SUITE_P(
    EdgeRefusals, StatementRefusal,
    ::testing::Values(
        ParseCase{"INSERT (people/a)-[:knows]->(people/b)", "expected string literal, got `Ident(\"people/a\")`"},
        ParseCase{"INSERT ('a/1')-[t]->('b/1')", "expected :, got `Ident(\"t\")`"},
        ParseCase{"INSERT ('a/1')<-[:t]-('b/1')", "expected -, got `BackArrow`"},
        ParseCase{"INSERT ('a/1')-[:t {a: 1", "unexpected end of input, expected }"},
        ParseCase{"DELETE ('a/1')-[:t {a: 1", "expected }, got `Eof`"},
        ParseCase{"DELETE ('a/1')-[:t {a 1}]->('b/1')", "expected :, got `Num(1.0)`"},
        ParseCase{"UPDATE ('a/1')-[:t]->('b/1') SET _key = 'k'",
                  "invalid value: cannot UPDATE _key (edge identity); delete and re-insert instead"},
        ParseCase{"UPDATE ('a/1')-[:t]->('b/1') SET e._key = 'k'",
                  "invalid value: cannot UPDATE _key (edge identity); delete and re-insert instead"},
        ParseCase{"UPDATE ('a/1')-[:t]->('b/1') SET w 2", "expected =, got `Num(2.0)`"},
        ParseCase{"UPDATE ('a/1')-[:t", "expected ], got `Eof`"},
        ParseCase{"UPDATE ('a/1')-[:t]", "expected ->, got `Eof`"},
        ParseCase{"UPDATE ('a/1')-[t]->('b/1') SET w = 2", "expected :, got `Ident(\"t\")`"},
        ParseCase{"MATCH (:people) INSERT (p)-[:t]->(x/1)",
                  "expected named node like (p:people) in MATCH source, got `Some(\"people\")`"},
        ParseCase{"MATCH () INSERT (p)-[:t]->(x/1)",
                  "expected named node like (p:people) in MATCH source, got `None`"},
        ParseCase{"MATCH (p:people) INSERT (p)-[:t]->(c)",
                  "expected named target like (classroom/C) or (:label {_key: val}), got `variable 'c' "
                  "without label or slug`"},
        ParseCase{"MATCH (p:people) INSERT (p)-[:t]->()",
                  "expected named target like (classroom/C), got `unnamed node`"},
        ParseCase{"MATCH (p:people) INSERT (p)-[:t]->(:classroom)",
                  "expected named target like (classroom/C) or (:label {_key: val}), got `label 'classroom' "
                  "without a string _key`"},
        ParseCase{"MATCH (p:people) INSERT (p)-[:t]->(:classroom {_key: 5})",
                  "expected named target like (classroom/C) or (:label {_key: val}), got `label 'classroom' "
                  "without a string _key`"},
        ParseCase{"MATCH (p:people) WHERE p.name > 'M' INSERT (p)-[:t]->(x/1)",
                  "expected number, got `Str(\"M\")`"},
        ParseCase{"MATCH (p:people) WHERE p.name > $1 INSERT (p)-[:t]->(x/1)",
                  "parameter $1: expected number", R"(["M"])"},
        ParseCase{"MATCH (p:people) WHERE p.name LIKE 'M' INSERT (p)-[:t]->(x/1)",
                  "expected comparison operator, got `Kw(Like)`"},
        ParseCase{"MATCH (p:people) WHERE p", "unexpected end of input, expected ."},
        ParseCase{"MATCH (p:people) INSERT (p)[:t]->(x/1)", "expected -, got `LBracket`"},
        ParseCase{"MATCH (p:people) INSERT (p)-[:t {a: 1", "unexpected end of input, expected identifier"}));

// A token after a complete statement is refused, so a misspelt clause can
// never widen what a statement changes.
INSTANTIATE_TEST_SUITE_P(
    TrailingTokens, StatementRefusal,
    ::testing::Values(
        ParseCase{"DELETE FROM users WHRE age > 3", "expected end of statement, got `Ident(\"WHRE\")`"},
        ParseCase{"UPDATE t SET a = 1 WHRE _key = 'x'", "expected end of statement, got `Ident(\"WHRE\")`"},
        ParseCase{"DELETE FROM t WHERE a = 1 b = 2", "expected end of statement, got `Ident(\"b\")`"},
        ParseCase{"INSERT INTO t (_key) VALUES ('a') ('b')", "expected end of statement, got `LParen`"},
        ParseCase{"INSERT INTO t (_key) VALUES ('a'); DELETE FROM t", "expected end of statement, got `Kw(Delete)`"},
        ParseCase{"COMMIT; DROP TABLE t", "expected end of statement, got `Kw(Drop)`"},
        ParseCase{"BEGIN WORK WORK", "expected end of statement, got `Ident(\"WORK\")`"},
        ParseCase{"ALTER TABLE t ADD COLUMN ts INTEGER DEFAULT NOW", "expected end of statement, got `Ident(\"NOW\")`"},
        ParseCase{"DROP TABLE t u", "expected end of statement, got `Ident(\"u\")`"},
        ParseCase{"INSERT ('a/1')-[:t]->('b/1') x", "expected end of statement, got `Ident(\"x\")`"},
        ParseCase{"MATCH (p) INSERT (p)-[:t]->(x/1) (y)", "expected end of statement, got `LParen`"}));

TEST(StatementKinds, EachTextGivesItsKind) {
  const std::vector<std::string> texts = {
      "INSERT INTO t (a) VALUES (1)",
      "DELETE FROM t",
      "UPDATE t SET a = 1",
      "INSERT INTO t (a) VALUES (1), (2)",
      "INSERT ('a/1')-[:t]->('b/1')",
      "DELETE ('a/1')-[:t]->('b/1')",
      "UPDATE ('a/1')-[:t]->('b/1') SET w = 1",
      "MATCH (p:x) INSERT (p)-[:t]->(y/1)",
      "CREATE TABLE t (a TEXT)",
      "CREATE INDEX ON t USING gin (a)",
      "CREATE MATERIALIZED VIEW v AS SELECT * FROM t",
      "REFRESH VIEW v",
      "DROP TABLE t",
      "DROP INDEX ON t USING gist (a)",
      "ALTER TABLE t DROP a",
      "REINDEX ON t USING spatial (a)",
      "BEGIN",
      "COMMIT TRANSACTION",
      "ROLLBACK",
      "COMPACT",
      "SET WAL_FORMAT = json",
      "SET WAL_MODE = physical",
      "SET WAL_SYNC = full",
  };
  for (size_t kind = 0; kind < texts.size(); ++kind) {
    auto r = parse(texts[kind]);
    ASSERT_TRUE(r.ok()) << texts[kind] << ": " << parse_error_text(r.error());
    EXPECT_EQ(r->kind.index(), kind) << texts[kind];
  }
}

std::string repeated(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(StatementNesting, BracketsAndConditionsAreBounded) {
  const std::string brackets = "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)";
  EXPECT_EQ(error_of("DELETE FROM t WHERE " + repeated("(", 257) + "a = 1" + repeated(")", 257)), brackets);
  EXPECT_TRUE(parse("DELETE FROM t WHERE " + repeated("(", 256) + "a = 1" + repeated(")", 256)).ok());
  EXPECT_EQ(error_of("DELETE FROM t WHERE " + repeated("(", 1000000)), brackets);
  EXPECT_EQ(error_of("DELETE FROM t WHERE " + repeated("NOT ", 300) + "a = 1"),
            "invalid value: expression nesting too deep (> 256 levels)");
}

TEST(StatementNesting, GeneratedExpressionsHoldAtMost32Levels) {
  const std::string deepest = repeated("lower(", 32) + "x" + repeated(")", 32);
  const std::string deeper = repeated("lower(", 33) + "x" + repeated(")", 33);
  const std::string message = "invalid value: generated expression nesting too deep (> 32 levels)";
  EXPECT_TRUE(parse("CREATE TABLE t (g TEXT GENERATED AS (" + deepest + "))").ok());
  EXPECT_EQ(error_of("CREATE TABLE t (g TEXT GENERATED AS (" + deeper + "))"), message);
  EXPECT_TRUE(parse("ALTER TABLE t ADD g TEXT GENERATED AS (" + deepest + ")").ok());
  EXPECT_EQ(error_of("ALTER TABLE t ADD g TEXT GENERATED AS (" + deeper + ")"), message);
  // A chain a || b || c is one level; parentheses alone add none.
  EXPECT_EQ(error_of("CREATE TABLE t (g TEXT GENERATED AS (" + repeated("(", 100) + deepest + " || a || b" +
                     repeated(")", 100) + "))"),
            message);  // 33 levels with the Concat
  EXPECT_TRUE(parse("CREATE TABLE t (g TEXT GENERATED AS (" + repeated("(", 100) +
                    repeated("lower(", 31) + "x" + repeated(")", 31) + " || a || b" + repeated(")", 100) + "))")
                  .ok());
}

TEST(StatementRows, AMillionRowsParseAndOneMoreIsRefused) {
  std::string text = "INSERT INTO t (a) VALUES (1)" + repeated(",(1)", 999999);
  auto r = parse(text);
  ASSERT_TRUE(r.ok()) << parse_error_text(r.error());
  EXPECT_EQ(std::get<stmt::InsertMany>(r->kind).rows.size(), 1000000u);
  text += ",(1)";
  EXPECT_EQ(error_of(text), "invalid value: INSERT has too many rows (> 1000000)");
}

TEST(StatementRows, VectorColumnsKeepEveryNumberDefined) {
  auto r = parse("INSERT INTO t (v) VALUES ($1)", R"([[1e300, -1e300, 18446744073709551615, -5]])");
  ASSERT_TRUE(r.ok()) << parse_error_text(r.error());
  const auto& v = std::get<stmt::InsertOne>(r->kind).vectors.at(0).second;
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0], std::numeric_limits<float>::infinity());
  EXPECT_EQ(v[1], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(v[2], 18446744073709551615.0f);
  EXPECT_EQ(v[3], -5.0f);
}

TEST(StatementRows, JsonTextsNestAsDeepAsADocumentHoldsThem) {
  struct Case {
    std::string text;
    bool stored_as_json;  // else kept as the string itself
  };
  const Case cases[] = {
      {repeated("[", 200) + repeated("]", 200), true},
      {repeated("[", 511) + repeated("]", 511), true},
      {repeated("{\"a\":", 300) + "1" + repeated("}", 300), true},
      {repeated("[", 600) + "x" + repeated("]", 600), false},  // no JSON at any depth
  };
  for (const Case& c : cases) {
    auto r = parse("INSERT INTO t (a) VALUES ('" + c.text + "')");
    ASSERT_TRUE(r.ok()) << parse_error_text(r.error());
    const std::string shown = c.stored_as_json ? c.text : "\"" + c.text + "\"";
    EXPECT_EQ(std::get<stmt::InsertOne>(r->kind).payload, R"({"_collection":"t","a":)" + shown + "}");
  }
  const std::string too_deep = repeated("[", 512) + repeated("]", 512);
  auto r = parse("INSERT INTO t (a) VALUES ('" + too_deep + "')");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(parse_error_text(r.error()).find("deeper than 511 levels"), std::string::npos);
}

}  // namespace
