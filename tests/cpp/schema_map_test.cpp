// The database's schemas: lookups, deep copies, the declaring-collection
// walk, build records (also from a real B-tree build) and the DDL text.
#include <gtest/gtest.h>

#include <string>

#include "lib/database.h"
#include "schema/schema_json.h"
#include "schema/schema_map.h"
#include "lib/test_hooks.h"

using namespace quendal;
using namespace quendal::schema;

namespace {

// The result has no generated expression unless the caller sets one afterwards, as the clone test
// does.
FieldDef column(std::string name, FieldType ty, bool primary = false) {
  FieldDef f;
  f.name = std::move(name);
  f.ty = ty;
  f.is_primary_key = primary;
  return f;
}

// The schema has no columns, so an index list may name a field that no column declares. Lists not
// passed here, such as the vector one, stay as new_index_hint() made them.
TableSchema with_lists(std::string name, std::vector<std::string> range,
                       std::vector<std::string> fulltext, std::vector<std::string> bm25) {
  TableSchema s{std::move(name), {}, new_index_hint()};
  s.indexes.range = std::move(range);
  s.indexes.fulltext = std::move(fulltext);
  s.indexes.bm25 = std::move(bm25);
  return s;
}

// Turning the pointers into names, in the order returned, lets a test compare contents and makes a
// mismatch print names instead of addresses.
std::vector<std::string> names(const std::vector<const TableSchema*>& schemas) {
  std::vector<std::string> out;
  for (const TableSchema* s : schemas) out.push_back(s->collection);
  return out;
}

// The key is compared as it stands: neither case nor a trailing space is forgiven, and a miss is a
// null pointer.
TEST(SchemaMap, FindsByExactName) {
  SchemaMap map;
  map.put(TableSchema{"Users", {}, new_index_hint()});
  EXPECT_NE(find_table_schema(map, "Users"), nullptr);
  EXPECT_EQ(find_table_schema(map, "users"), nullptr);
  EXPECT_EQ(find_table_schema(map, "Users "), nullptr);
}

TEST(SchemaMap, CloneIsDeep) {
  TableSchema original = with_lists("t", {"a"}, {}, {});
  FieldDef g = column("g", FieldType::Text);
  // The Field node sits below Lower and is reached through the operand. A copy that shared the
  // operand would let the rename from x to y below show up in the original.
  g.generated = GenExpr{gen::Lower{gen::Operand(GenExpr{gen::Field{"x"}})}};
  original.fields.push_back(g);
  original.indexes.build_versions["btree:a"] = 1;
  const std::string before = table_schema_to_json(original);

  TableSchema copy = clone_table_schema(original);
  std::get<gen::Field>(std::get<gen::Lower>(copy.fields[0].generated->kind).operand->kind).name = "y";
  copy.indexes.build_versions["btree:a"] = 7;
  copy.indexes.range.push_back("b");
  EXPECT_EQ(table_schema_to_json(original), before);
  // This shows that the edits reach the JSON at all; without it the check above could pass because
  // nothing edited is written out.
  EXPECT_NE(table_schema_to_json(copy), before);
}

TEST(SchemaMap, DeclaringCollectionsOfAField) {
  SchemaMap map;
  map.put(with_lists("a", {}, {"title"}, {}));
  map.put(with_lists("b", {}, {"title"}, {}));
  map.put(with_lists("c", {}, {}, {"title"}));
  // Every matching schema is returned, not just the first. Insertion order and name order are the
  // same here, so this does not tell which of them the walk follows.
  EXPECT_EQ(names(map.declaring(HintList::Fulltext, "title")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(names(map.declaring(HintList::Bm25, "title")), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(map.declaring(HintList::Vector, "title").empty());
  EXPECT_TRUE(map.declaring(HintList::Fulltext, "Title").empty());
}

TEST(SchemaMap, BtreeBuildIsRecordedInDeclaringSchemasOnly) {
  Database db;
  TestHooks::schemas(db).put(with_lists("a", {"price"}, {}, {}));
  TestHooks::schemas(db).put(with_lists("b", {}, {}, {}));
  ASSERT_TRUE(db.put("a/1", R"({"price":3})").ok());
  // The build itself must write the record: nothing here calls note_index_in_schemas. The key is
  // the kind word, a colon and the field, and the first build stores version 1.
  db.build_btree_index("a", "price");
  EXPECT_EQ(db.view().schemas().find("a")->indexes.build_versions,
            (std::map<std::string, uint32_t, std::less<>>{{"btree:price", 1}}));
  EXPECT_TRUE(db.view().schemas().find("b")->indexes.build_versions.empty());
}

TEST(SchemaMap, BuildRecordsByKindWord) {
  Database db;
  TestHooks::schemas(db).put(with_lists("a", {"x"}, {"title"}, {}));
  TestHooks::schemas(db).put(with_lists("b", {}, {}, {"body"}));
  TestHooks::schemas(db).put(with_lists("c", {}, {"title"}, {"title"}));
  const std::string lists_before = table_schema_to_json(*db.view().schemas().find("c"));

  // Each kind word is matched against one list: gin against fulltext, bm25 against bm25, btree
  // against range. A call touches the schemas whose list holds the field, so title under gin
  // reaches a and c, first with 3 and then with 4.
  db.note_index_in_schemas("gin", "title", 3);
  db.note_index_in_schemas("bm25", "body", 1);
  db.note_index_in_schemas("gin", "title", 4);   // a later value replaces
  db.note_index_in_schemas("hnsw", "title", 9);  // not a recorded kind
  db.note_index_in_schemas("GIN", "title", 9);
  db.note_index_in_schemas("btree", "title", 9);  // title is in no range list

  using Versions = std::map<std::string, uint32_t, std::less<>>;
  EXPECT_EQ(db.view().schemas().find("a")->indexes.build_versions, (Versions{{"gin:title", 4}}));
  EXPECT_EQ(db.view().schemas().find("b")->indexes.build_versions, (Versions{{"bm25:body", 1}}));
  // c also lists title for bm25, but the bm25 call named body, so no bm25:title record appears.
  EXPECT_EQ(db.view().schemas().find("c")->indexes.build_versions, (Versions{{"gin:title", 4}}));
  TableSchema c = *db.view().schemas().find("c");
  // With the records removed from the copy, equal JSON proves that noting builds changed nothing
  // else that the JSON shows.
  c.indexes.build_versions.clear();
  EXPECT_EQ(table_schema_to_json(c), lists_before);
}

TEST(SchemaDdl, Text) {
  Database db;
  TestHooks::schemas(db).put(TableSchema{
      "t", {column("id", FieldType::Integer, true), column("name", FieldType::Text)}, new_index_hint()});
  EXPECT_EQ(db.schema_ddl("t"), "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)");
  TestHooks::schemas(db).put(TableSchema{"e", {}, new_index_hint()});
  EXPECT_EQ(db.schema_ddl("e"), "CREATE TABLE e ()");
  // An unknown collection gives no text at all, unlike a known one without columns, which gives
  // empty parentheses.
  EXPECT_EQ(db.schema_ddl("none"), std::nullopt);

  TableSchema all{"all", {}, new_index_hint()};
  // Column c0 gets type value 0, c1 value 1 and so on, so the expected text pins both the order of
  // the enum and the SQL word of each type. A new type lengthens the loop and needs a new word
  // below.
  for (int i = 0; i < kFieldTypeCount; ++i)
    all.fields.push_back(column("c" + std::to_string(i), static_cast<FieldType>(i)));
  EXPECT_EQ(schema_ddl_text(all),
            "CREATE TABLE all (c0 TEXT, c1 INTEGER, c2 REAL, c3 BOOLEAN, c4 TIMESTAMPTZ, c5 GEO, "
            "c6 VECTOR, c7 JSON)");
}

}  // namespace
