// The JSON form of the schema records: the exact texts the writers give,
// and for each reader a table of (text, text written back or exact error),
// the string escapes, ALTER TABLE operations, and a generated expression
// deep enough to test that every written schema reads back from inside a
// snapshot-shaped document.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "schema/schema_json.h"

using namespace quendal;
using namespace quendal::schema;

namespace {

// An expected error without " at line" matches any position.
void expect_error(const std::string& message, const std::string& expected) {
  if (expected.find(" at line ") != std::string::npos) {
    EXPECT_EQ(message, expected);
  } else {
    EXPECT_EQ(message.substr(0, message.find(" at line ")), expected) << message;
    // The comparison above would also pass for a message that carries no position at all, so its
    // presence is demanded separately.
    EXPECT_NE(message.find(" at line "), std::string::npos) << message;
  }
}

// A reader under test: the whole text to the value written back.
using ReadBack = std::function<Result<std::string>(const std::string&)>;

// Builds a ReadBack from a reader and a writer that work on part of a text. T can't be deduced
// from the arguments and has to be named by the caller, while Read and Write are deduced. Writing
// the value back lets one string comparison check the value read, its defaults and the order of
// its members.
template <typename T, typename Read, typename Write>
ReadBack whole_text(Read read, Write write) {
  // Captures by copy, because the returned function lives on in a global after the parameters of
  // whole_text are gone.
  return [=](const std::string& text) -> Result<std::string> {
    json::Reader r(text);
    // A refusal leaves the lambda here with the reader's error, so nothing is written for a text
    // that was not read.
    QD_ASSIGN_OR_RETURN(T value, read(r));
    // read stops after one value, so the rest of the text has to be checked here. This comes
    // before the writing so that a good value followed by other text counts as a refusal.
    QD_TRY(r.finish());
    std::string out;
    write(value, out);
    return out;
  };
}

const ReadBack kReadHint = whole_text<IndexHint>(deserialize_index_hint, serialize_index_hint);
// deserialize_field_def needs a second argument, so a lambda fixes it to Source::Text. The source
// matters to the outcome: here a type given as {"Text":{}} is refused with "invalid type: map,
// expected unit", while the ALTER TABLE cases below, which read a buffered value, accept the same
// form.
const ReadBack kReadField = whole_text<FieldDef>(
    [](json::Reader& r) { return deserialize_field_def(r, Source::Text); }, serialize_field_def);
// table_schema_from_json takes a whole text and refuses trailing characters itself, as the case
// schema_then_second_value shows, so this reader needs neither a json::Reader nor a finish call.
const ReadBack kReadSchema = [](const std::string& text) -> Result<std::string> {
  QD_ASSIGN_OR_RETURN(TableSchema schema, table_schema_from_json(text));
  return table_schema_to_json(schema);
};
const ReadBack kReadGen = whole_text<GenExpr>(deserialize_gen_expr, serialize_gen_expr);
// Like the schema reader, this one takes the whole text at once. The op member may come after the
// fields it governs, and the case op_last depends on that.
const ReadBack kReadOp = [](const std::string& text) -> Result<std::string> {
  QD_ASSIGN_OR_RETURN(AlterTableOp op, deserialize_alter_table_op(text));
  return alter_op_to_json(op);
};

// One row of a table. The name serves failure output, read selects the reader under test, and an
// empty error means that the text must be accepted. A row expecting a refusal therefore leaves out
// empty and gives error.
struct ReadCase {
  const char* name;
  // Points at one of the global readers above, which outlive the test run, so copying a row does
  // not copy the std::function.
  const ReadBack* read;
  std::string in;
  std::string out;    // the text written back; empty when `error` is given
  std::string error;  // the refusal
};

// The test framework prints parameters through this operator. A failing row is then reported by
// its short name and not by its contents.
std::ostream& operator<<(std::ostream& os, const ReadCase& c) { return os << c.name; }

// A single fixture serves the four tables below. Each instantiation adds its own prefix, so row
// names such as array_of_five may occur in more than one table.
class SchemaRead : public ::testing::TestWithParam<ReadCase> {};

// Runs one row through its reader. The ASSERT checks end the test before the result is
// dereferenced in the wrong state: *out exists only on success and out.error() only on failure.
TEST_P(SchemaRead, ReadsOrRefuses) {
  const ReadCase& c = GetParam();
  auto out = (*c.read)(c.in);
  if (c.error.empty()) {
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(*out, c.out);
  } else {
    // Prints the text written back when a bad input was accepted, which shows what the reader made
    // of it.
    ASSERT_FALSE(out.ok()) << *out;
    expect_error(out.error().message, c.error);
  }
}

// Equals what serialize_index_hint writes for new_index_hint(), so it serves both as an input and
// as the expected output of rows that should end up with the default hint.
const std::string kDefaultHint = R"({"hash":["_key"],"range":[],"fulltext":[],"bm25":[],"spatial":[]})";
// The four other required lists without hash and without braces. A row can put its own hash in
// front and append optional members such as search or build_versions behind.
const std::string kHintTail = R"("range":[],"fulltext":[],"bm25":[],"spatial":[])";
// The written form with all eight members. Rows that give fewer members expect this text, which
// shows the defaults filled in: false for default_uuid4, null for default_uuid5 and generated.
const std::string kField =
    R"({"name":"a","ty":"Text","is_primary_key":false,"is_timestamptz":false,"default_now":false,"default_uuid4":false,"default_uuid5":null,"generated":null})";
// Just the five required members, without braces, so that rows can add a member before or after
// them.
const std::string kFieldHead =
    R"("name":"a","ty":"Text","is_primary_key":false,"is_timestamptz":false,"default_now":false)";

// Five lists are required and three members are optional, so an array of five elements is enough
// and one of four is refused. By position they are hash, range, fulltext, bm25, spatial, vector,
// search, build_versions. With both hash and bm25 absent, hash is the one reported. Unknown
// members are skipped whatever they hold, and names are case-sensitive. A repeated member is an
// error, but a repeated key inside build_versions keeps its last value. Versions must fit 32 bits:
// 4294967295 passes and 4294967296 does not.
INSTANTIATE_TEST_SUITE_P(
    IndexHintReader, SchemaRead,
    ::testing::Values(
        ReadCase{"default", &kReadHint, kDefaultHint, kDefaultHint, ""},
        ReadCase{"missing_spatial", &kReadHint,
                 R"({"hash":["_key"],"range":[],"fulltext":[],"bm25":[]})", "",
                 "missing field `spatial`"},
        ReadCase{"missing_hash_before_bm25", &kReadHint,
                 R"({"range":[],"fulltext":[],"spatial":[]})", "", "missing field `hash`"},
        ReadCase{"range_twice", &kReadHint,
                 R"({"hash":[],"range":["a"],"range":["a"],"fulltext":[],"bm25":[],"spatial":[]})",
                 "", "duplicate field `range`"},
        ReadCase{"gist_and_Hash_skipped", &kReadHint,
                 R"({"gist":{"x":[1,{"y":null}]},"Hash":5,"hash":["_key"],)" + kHintTail + "}",
                 kDefaultHint, ""},
        ReadCase{"Hash_is_not_hash", &kReadHint, R"({"Hash":["_key"],)" + kHintTail + "}", "",
                 "missing field `hash`"},
        ReadCase{"search_entries", &kReadHint,
                 R"({"hash":[],)" + kHintTail + R"(,"search":[["title","body"],["name"]]})",
                 R"({"hash":[],)" + kHintTail + R"(,"search":[["title","body"],["name"]]})", ""},
        ReadCase{"search_entry_not_a_list", &kReadHint,
                 R"({"hash":[],)" + kHintTail + R"(,"search":["title"]})", "",
                 "invalid type: string \"title\", expected a sequence"},
        ReadCase{"repeated_build_key_keeps_last", &kReadHint,
                 R"({"hash":[],)" + kHintTail + R"(,"build_versions":{"gin:title":2,"gin:title":3}})",
                 R"({"hash":[],)" + kHintTail + R"(,"build_versions":{"gin:title":3}})", ""},
        ReadCase{"build_version_2_pow_32", &kReadHint,
                 R"({"hash":[],)" + kHintTail + R"(,"build_versions":{"a":4294967296}})", "",
                 "invalid value: integer `4294967296`, expected u32"},
        ReadCase{"build_version_max", &kReadHint,
                 R"({"hash":[],)" + kHintTail + R"(,"build_versions":{"a":4294967295}})",
                 R"({"hash":[],)" + kHintTail + R"(,"build_versions":{"a":4294967295}})", ""},
        ReadCase{"build_version_2_pow_64", &kReadHint,
                 R"({"hash":[],)" + kHintTail + R"(,"build_versions":{"a":18446744073709551617}})",
                 "", "invalid value: integer `18446744073709551617`, expected u32"},
        ReadCase{"build_version_negative", &kReadHint,
                 R"({"hash":[],)" + kHintTail + R"(,"build_versions":{"a":-1}})", "",
                 "invalid value: integer `-1`, expected u32"},
        ReadCase{"build_version_float", &kReadHint,
                 R"({"hash":[],)" + kHintTail + R"(,"build_versions":{"a":1.0}})", "",
                 "invalid type: floating point `1.0`, expected u32"},
        ReadCase{"array_of_five", &kReadHint, R"([["_key"],[],[],[],[]])", kDefaultHint, ""},
        ReadCase{"array_of_eight", &kReadHint, R"([[],[],[],[],[],["v"],[["s"]],{"btree:x":1}])",
                 R"({"hash":[],)" + kHintTail +
                     R"(,"vector":["v"],"search":[["s"]],"build_versions":{"btree:x":1}})",
                 ""},
        ReadCase{"array_of_four", &kReadHint, R"([["_key"],[],[],[]])", "",
                 "invalid length 4, expected struct IndexHint with 8 elements"},
        ReadCase{"array_of_nine", &kReadHint, R"([[],[],[],[],[],[],[],{},1])", "",
                 "trailing characters"},
        ReadCase{"null", &kReadHint, "null", "",
                 "invalid type: null, expected struct IndexHint at line 1 column 4"},
        ReadCase{"list_null", &kReadHint, R"({"hash":null,)" + kHintTail + "}", "",
                 "invalid type: null, expected a sequence"},
        ReadCase{"repeats_kept_in_order", &kReadHint,
                 R"({"hash":["a","b","a"],)" + kHintTail + "}",
                 R"({"hash":["a","b","a"],)" + kHintTail + "}", ""}));

// Absent and null are different things here: default_uuid4 may be left out, but null for it is
// refused because a boolean is expected, whereas null is the normal empty value of default_uuid5
// and generated. A member given twice is refused even when both values agree. A type may be a bare
// name or an object such as {"Text":null}. default_uuid5 takes exactly two strings, so one gives a
// length error and three give trailing characters.
INSTANTIATE_TEST_SUITE_P(
    FieldDefAndSchemaReaders, SchemaRead,
    ::testing::Values(
        ReadCase{"optional_members_absent", &kReadField, "{" + kFieldHead + "}", kField, ""},
        ReadCase{"default_now_missing", &kReadField,
                 R"({"name":"a","ty":"Text","is_primary_key":false,"is_timestamptz":false})", "",
                 "missing field `default_now`"},
        ReadCase{"other_order", &kReadField,
                 R"({"generated":null,"default_now":false,"ty":"Text","name":"a","is_timestamptz":false,"is_primary_key":false})",
                 kField, ""},
        ReadCase{"comment_string", &kReadField, R"({"comment":"x",)" + kFieldHead + "}", kField, ""},
        ReadCase{"comment_object", &kReadField, "{" + kFieldHead + R"(,"comment":{"a":[1,{}]}})",
                 kField, ""},
        ReadCase{"comment_array", &kReadField, "{" + kFieldHead + R"(,"comment":[[],"x"]})", kField,
                 ""},
        ReadCase{"name_twice_equal", &kReadField, "{" + kFieldHead + R"(,"name":"a"})", "",
                 "duplicate field `name`"},
        ReadCase{"lower_case_type", &kReadField,
                 R"({"name":"a","ty":"text","is_primary_key":false,"is_timestamptz":false,"default_now":false})",
                 "",
                 "unknown variant `text`, expected one of `Text`, `Integer`, `Real`, `Bool`, "
                 "`Timestamptz`, `Geo`, `Vector`, `Json`"},
        ReadCase{"type_as_object", &kReadField,
                 R"({"name":"a","ty":{"Text":null},"is_primary_key":false,"is_timestamptz":false,"default_now":false})",
                 kField, ""},
        ReadCase{"type_empty_object_from_text", &kReadField,
                 R"({"name":"a","ty":{"Text":{}},"is_primary_key":false,"is_timestamptz":false,"default_now":false})",
                 "", "invalid type: map, expected unit"},
        ReadCase{"type_number", &kReadField,
                 R"({"name":"a","ty":3,"is_primary_key":false,"is_timestamptz":false,"default_now":false})",
                 "", "invalid type: integer `3`, expected enum FieldType"},
        ReadCase{"array_of_five", &kReadField, R"(["a","Text",false,false,false])", kField, ""},
        ReadCase{"array_of_four", &kReadField, R"(["a","Text",false,false])", "",
                 "invalid length 4, expected struct FieldDef with 8 elements"},
        ReadCase{"array_of_nine", &kReadField, R"(["a","Text",false,false,false,false,null,null,1])",
                 "", "trailing characters"},
        ReadCase{"uuid5_pair", &kReadField, "{" + kFieldHead + R"(,"default_uuid5":["ns","n"]})",
                 R"({"name":"a","ty":"Text","is_primary_key":false,"is_timestamptz":false,"default_now":false,"default_uuid4":false,"default_uuid5":["ns","n"],"generated":null})",
                 ""},
        ReadCase{"uuid5_one_string", &kReadField, "{" + kFieldHead + R"(,"default_uuid5":["ns"]})",
                 "", "invalid length 1, expected a tuple of size 2"},
        ReadCase{"uuid5_three_strings", &kReadField,
                 "{" + kFieldHead + R"(,"default_uuid5":["a","b","c"]})", "", "trailing characters"},
        ReadCase{"primary_key_null", &kReadField,
                 R"({"name":"a","ty":"Text","is_primary_key":null,"is_timestamptz":false,"default_now":false})",
                 "", "invalid type: null, expected a boolean"},
        ReadCase{"primary_key_one", &kReadField,
                 R"({"name":"a","ty":"Text","is_primary_key":1,"is_timestamptz":false,"default_now":false})",
                 "", "invalid type: integer `1`, expected a boolean"},
        ReadCase{"default_uuid4_null", &kReadField, "{" + kFieldHead + R"(,"default_uuid4":null})", "",
                 "invalid type: null, expected a boolean"},
        ReadCase{"schema_comment", &kReadSchema,
                 R"({"comment":{"x":1},"collection":"t","fields":[],"indexes":)" + kDefaultHint + "}",
                 R"({"collection":"t","fields":[],"indexes":)" + kDefaultHint + "}", ""},
        ReadCase{"schema_without_indexes", &kReadSchema, R"({"collection":"t","fields":[]})", "",
                 "missing field `indexes`"},
        ReadCase{"schema_fields_null", &kReadSchema,
                 R"({"collection":"t","fields":null,"indexes":)" + kDefaultHint + "}", "",
                 "invalid type: null, expected a sequence"},
        ReadCase{"schema_array_form", &kReadSchema, R"(["t",[)" + kField + "]," + kDefaultHint + "]",
                 R"({"collection":"t","fields":[)" + kField + R"(],"indexes":)" + kDefaultHint + "}",
                 ""},
        ReadCase{"schema_array_of_two", &kReadSchema, R"(["t",[]])", "",
                 "invalid length 2, expected struct TableSchema with 3 elements"},
        ReadCase{"schema_with_spaces", &kReadSchema,
                 " \n {\"collection\":\"t\",\"fields\":[],\"indexes\":" + kDefaultHint + "}\r\n\t ",
                 R"({"collection":"t","fields":[],"indexes":)" + kDefaultHint + "}", ""},
        ReadCase{"schema_then_second_value", &kReadSchema,
                 R"({"collection":"t","fields":[],"indexes":)" + kDefaultHint + "} {}", "",
                 "trailing characters"}));

// An expression is an object with exactly one member, whose name selects the variant. Unlike a
// field type, no variant may be written as a bare string, since each carries content. ConcatWs
// holds a two-element array, the separator and then the list of parts, while Concat and Coalesce
// hold the list directly and Lower and Upper hold a single expression. An empty Concat list is
// accepted.
INSTANTIATE_TEST_SUITE_P(
    GenExprReader, SchemaRead,
    ::testing::Values(
        ReadCase{"concat_ws", &kReadGen, R"({"ConcatWs":["/",[{"Field":"_collection"},{"Field":"_key"}]]})",
                 R"({"ConcatWs":["/",[{"Field":"_collection"},{"Field":"_key"}]]})", ""},
        ReadCase{"every_variant", &kReadGen,
                 R"({"Coalesce":[{"Lower":{"Lit":"A"}},{"Upper":{"Concat":[]}},{"Concat":[{"Field":"x"},{"Lit":""}]}]})",
                 R"({"Coalesce":[{"Lower":{"Lit":"A"}},{"Upper":{"Concat":[]}},{"Concat":[{"Field":"x"},{"Lit":""}]}]})",
                 ""},
        ReadCase{"bare_newtype_name", &kReadGen, R"("Field")", "",
                 "invalid type: unit variant, expected newtype variant"},
        ReadCase{"bare_tuple_name", &kReadGen, R"("ConcatWs")", "",
                 "invalid type: unit variant, expected tuple variant"},
        ReadCase{"two_members", &kReadGen, R"({"Field":"a","Lit":"b"})", "",
                 "expected `}` after the only member of a variant"},
        ReadCase{"empty_object", &kReadGen, "{}", "", "expected a variant name as the only member"},
        ReadCase{"concat_ws_of_one", &kReadGen, R"({"ConcatWs":["/"]})", "",
                 "invalid length 1, expected tuple variant GenExpr::ConcatWs with 2 elements"},
        ReadCase{"concat_ws_of_three", &kReadGen, R"({"ConcatWs":["/",[],[]]})", "",
                 "trailing characters"},
        ReadCase{"unknown_name", &kReadGen, R"({"Trim":{"Field":"a"}})", "",
                 "unknown variant `Trim`, expected one of `Field`, `Lit`, `Concat`, `ConcatWs`, "
                 "`Lower`, `Upper`, `Coalesce`"},
        ReadCase{"field_not_a_string", &kReadGen, R"({"Field":null})", "",
                 "invalid type: null, expected a string"},
        ReadCase{"concat_not_a_list", &kReadGen, R"({"Concat":{"Field":"a"}})", "",
                 "invalid type: map, expected a sequence"}));

// Already in the writer's member order and with no member left out, so the same text can stand as
// input and as expected output.
const std::string kDefWithGenerated =
    R"({"name":"full","ty":"Text","is_primary_key":false,"is_timestamptz":false,"default_now":false,"default_uuid4":false,"default_uuid5":null,"generated":{"Concat":[{"Field":"first"},{"Lit":" "},{"Field":"last"}]}})";

// Fields belonging to another operation are ignored even with a wrong kind, as name 5 is for
// rename_table, but the chosen operation's own fields are checked for presence, repetition and
// kind. In the array form the tag comes first and is not counted, so ["drop_column","source"]
// reports length 1 of 2. Reading from a buffer changes some outcomes: an empty object passes as
// the content of a type, and a nine-element def reports "invalid length 9" where the direct reader
// says "trailing characters".
INSTANTIATE_TEST_SUITE_P(
    AlterTableOpReader, SchemaRead,
    ::testing::Values(
        ReadCase{"add_column_generated", &kReadOp, R"({"op":"add_column","def":)" + kDefWithGenerated + "}",
                 R"({"op":"add_column","def":)" + kDefWithGenerated + "}", ""},
        ReadCase{"drop_column", &kReadOp, R"({"op":"drop_column","name":"source","if_exists":true})",
                 R"({"op":"drop_column","name":"source","if_exists":true})", ""},
        ReadCase{"rename_column", &kReadOp, R"({"op":"rename_column","old_name":"a","new_name":"b"})",
                 R"({"op":"rename_column","old_name":"a","new_name":"b"})", ""},
        ReadCase{"rename_table", &kReadOp, R"({"op":"rename_table","new_name":"t2"})",
                 R"({"op":"rename_table","new_name":"t2"})", ""},
        ReadCase{"alter_column_type", &kReadOp, R"({"op":"alter_column_type","name":"n","ty":"Real"})",
                 R"({"op":"alter_column_type","name":"n","ty":"Real"})", ""},
        ReadCase{"op_last", &kReadOp, R"({"name":"source","if_exists":false,"op":"drop_column"})",
                 R"({"op":"drop_column","name":"source","if_exists":false})", ""},
        ReadCase{"op_case", &kReadOp, R"({"op":"Add_Column","def":{}})", "",
                 "unknown variant `Add_Column`, expected one of `add_column`, `drop_column`, "
                 "`rename_column`, `rename_table`, `alter_column_type`"},
        ReadCase{"op_missing", &kReadOp, R"({"name":"source","if_exists":false})", "",
                 "missing field `op`"},
        ReadCase{"op_twice", &kReadOp, R"({"op":"drop_column","op":"drop_column","name":"a","if_exists":false})",
                 "", "duplicate field `op`"},
        ReadCase{"op_not_a_string", &kReadOp, R"({"op":1})", "",
                 "invalid type: integer `1`, expected variant identifier"},
        ReadCase{"if_exists_missing", &kReadOp, R"({"op":"drop_column","name":"source"})", "",
                 "missing field `if_exists`"},
        ReadCase{"field_twice", &kReadOp,
                 R"({"op":"rename_table","new_name":"a","new_name":"b"})", "",
                 "duplicate field `new_name`"},
        ReadCase{"other_fields_ignored", &kReadOp,
                 R"({"comment":[1],"op":"rename_table","new_name":"a","name":5,"def":null})",
                 R"({"op":"rename_table","new_name":"a"})", ""},
        ReadCase{"field_of_wrong_kind", &kReadOp, R"({"op":"drop_column","name":"a","if_exists":0})",
                 "", "invalid type: integer `0`, expected a boolean"},
        ReadCase{"trailing_x", &kReadOp, R"({"op":"rename_table","new_name":"a"}x)", "",
                 "trailing characters"},
        ReadCase{"trailing_space", &kReadOp, "{\"op\":\"rename_table\",\"new_name\":\"a\"} \n\n ",
                 R"({"op":"rename_table","new_name":"a"})", ""},
        ReadCase{"not_an_object", &kReadOp, R"("drop_column")", "",
                 "invalid type: string \"drop_column\", expected internally tagged enum AlterTableOp"},
        ReadCase{"array_form", &kReadOp, R"(["drop_column","source",false])",
                 R"({"op":"drop_column","name":"source","if_exists":false})", ""},
        ReadCase{"array_form_short", &kReadOp, R"(["drop_column","source"])", "",
                 "invalid length 1, expected struct variant AlterTableOp::DropColumn with 2 elements"},
        ReadCase{"type_empty_object_buffered", &kReadOp,
                 R"({"op":"alter_column_type","name":"n","ty":{"Text":{}}})",
                 R"({"op":"alter_column_type","name":"n","ty":"Text"})", ""},
        ReadCase{"def_type_empty_object_buffered", &kReadOp,
                 R"({"def":{"name":"a","ty":{"Json":{}},"is_primary_key":false,"is_timestamptz":false,"default_now":false},"op":"add_column"})",
                 R"({"op":"add_column","def":{"name":"a","ty":"Json","is_primary_key":false,"is_timestamptz":false,"default_now":false,"default_uuid4":false,"default_uuid5":null,"generated":null}})",
                 ""},
        ReadCase{"def_array_of_nine_buffered", &kReadOp,
                 R"({"op":"add_column","def":["a","Text",false,false,false,false,null,null,1]})", "",
                 "invalid length 9, expected 8 elements in sequence"}));

// ---- Writers

FieldDef text_column(std::string name) {
  // Sets nothing but the name. The tests rely on the defaults of FieldDef for the rest, which are
  // written as type Text with the flags false and no generated expression.
  FieldDef f;
  f.name = std::move(name);
  return f;
}

// create_table_schema puts _key before the declared columns and the two time columns after them,
// so one declared column gives four fields. Here _key is the primary key with default_uuid4, and
// _created_unix and _updated_unix are Integer columns with default_now.
TEST(SchemaWriter, CreateTableShapeIsWrittenAsOneLine) {
  std::vector<FieldDef> declared;
  declared.push_back(text_column("email"));
  TableSchema schema = create_table_schema("users", std::move(declared));
  const std::string line =
      R"({"collection":"users","fields":[{"name":"_key","ty":"Text","is_primary_key":true,"is_timestamptz":false,"default_now":false,"default_uuid4":true,"default_uuid5":null,"generated":null},{"name":"email","ty":"Text","is_primary_key":false,"is_timestamptz":false,"default_now":false,"default_uuid4":false,"default_uuid5":null,"generated":null},{"name":"_created_unix","ty":"Integer","is_primary_key":false,"is_timestamptz":false,"default_now":true,"default_uuid4":false,"default_uuid5":null,"generated":null},{"name":"_updated_unix","ty":"Integer","is_primary_key":false,"is_timestamptz":false,"default_now":true,"default_uuid4":false,"default_uuid5":null,"generated":null}],"indexes":{"hash":["_key"],"range":[],"fulltext":[],"bm25":[],"spatial":[]}})";
  EXPECT_EQ(table_schema_to_json(schema), line);
  // White space around the value must not matter to the reader, and comparing whole records
  // afterwards proves that nothing is lost on the way through the text.
  auto back = table_schema_from_json(" \n" + line + "\n ");
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, schema);
}

TEST(SchemaWriter, IndexHintLeavesOutEmptyOptionalMembers) {
  std::string out;
  serialize_index_hint(new_index_hint(), out);
  EXPECT_EQ(out, R"({"hash":["_key"],"range":[],"fulltext":[],"bm25":[],"spatial":[]})");

  // Fills every member except spatial. That one is still written as an empty list, which separates
  // the five lists that are written even when empty from the three members that vanish.
  IndexHint full = new_index_hint();
  full.range = {"price"};
  full.fulltext = {"title"};
  full.bm25 = {"body"};
  full.vector = {"embedding"};
  full.search = {{"title", "body"}};
  // Given in a different order from the expected text, where bm25:body comes first, then
  // btree:price and gin:title.
  full.build_versions = {{"btree:price", 1}, {"gin:title", 3}, {"bm25:body", 1}};
  out.clear();
  serialize_index_hint(full, out);
  // The build records follow the map's order, which the format leaves open.
  EXPECT_EQ(out,
            R"({"hash":["_key"],"range":["price"],"fulltext":["title"],"bm25":["body"],"spatial":[],)"
            R"("vector":["embedding"],"search":[["title","body"]],)"
            R"("build_versions":{"bm25:body":1,"btree:price":1,"gin:title":3}})");

  // Leaves vector empty while search and build_versions are filled, which shows that each optional
  // member is dropped on its own account and not as a group.
  IndexHint search_only = new_index_hint();
  search_only.search = {{"a"}};
  search_only.build_versions = {{"gin:a", 3}};
  out.clear();
  serialize_index_hint(search_only, out);
  EXPECT_EQ(out, R"({"hash":["_key"],"range":[],"fulltext":[],"bm25":[],"spatial":[],)"
                 R"("search":[["a"]],"build_versions":{"gin:a":3}})");
  json::Reader r(out);
  auto back = deserialize_index_hint(r);
  ASSERT_TRUE(back.ok());
  // vector does not occur in the text, so equality also requires an absent member to read back as
  // an empty list.
  EXPECT_EQ(*back, search_only);
}

TEST(SchemaWriter, NamesAreEscapedAndReadBackUnchanged) {
  // Holds a backslash followed by the letter t and then a real tab, two things that are easy to
  // confuse once escaped. The backslash is doubled and the tab becomes a backslash and t, giving
  // \\t\t in the text.
  const std::string name = "q\"b\\t\tc\x01\xC3\xA9/";
  TableSchema schema{"t", {text_column(name)}, new_index_hint()};
  const std::string text = table_schema_to_json(schema);
  EXPECT_NE(text.find(R"("name":"q\"b\\t\tc\u0001)" "\xC3\xA9" R"(/")"), std::string::npos) << text;
  auto back = table_schema_from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->fields[0].name, name);
}

TEST(SchemaWriter, EveryMemberRoundTrips) {
  FieldDef f = text_column("id");
  f.ty = FieldType::Timestamptz;
  // All flags are set together, whether or not a real column would combine them, so that a flag
  // dropped by either side shows up in the final comparison.
  f.is_primary_key = f.is_timestamptz = f.default_now = f.default_uuid4 = true;
  f.default_uuid5 = std::pair<std::string, std::string>("ns", "name");
  // Nests two levels and mixes variants, so the list of ConcatWs and the single operand of Lower
  // are both exercised.
  f.generated = GenExpr{gen::ConcatWs{"-", {GenExpr{gen::Field{"a"}}, GenExpr{gen::Lower{gen::Operand(GenExpr{gen::Lit{"X"}})}}}}};
  // The field f stands in the list twice. Reading back must keep both copies and their order, as
  // the reader does not reject repeated column names.
  TableSchema schema{"t", {f, text_column("b"), f}, new_index_hint()};
  schema.indexes.build_versions["btree:b"] = 1;
  auto back = table_schema_from_json(table_schema_to_json(schema));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, schema);
}

// Three outcomes are kept apart: an error, a successful read of null that holds no list, and a
// successful read of [] that holds an empty list. This is why the result has to be unwrapped
// twice.
TEST(SchemaReader, SchemaListReadsNullAsNone) {
  json::Reader none("null");
  auto a = deserialize_table_schema_slice(none);
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(a->has_value());
  json::Reader empty("[]");
  auto b = deserialize_table_schema_slice(empty);
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(b->has_value());
  EXPECT_TRUE((*b)->empty());
}

// A chain of 32 ConcatWs nodes, the deepest a parsed expression may be,
// stays within the reader's depth limit inside snapshot.json, where the
// field sits under the root, "schemas", the schema and "fields".
TEST(SchemaReader, DeepestGeneratedExpressionReadsBackInsideASnapshot) {
  GenExpr expr{gen::Field{"x"}};
  // Each pass makes the previous expression the only part of a new node. One node opens three JSON
  // levels, its object, the pair and the list of parts, so 32 nodes take 96. With the innermost
  // Field object and the five levels down to the column, 102 brackets are open at the deepest
  // point.
  for (int i = 0; i < kMaxGenExprNesting; ++i) {
    gen::ConcatWs ws;
    ws.separator = "-";
    // Moving from expr is fine because the last statement of the pass gives it a new value before
    // it is used again.
    ws.parts.push_back(std::move(expr));
    expr = GenExpr{std::move(ws)};
  }
  FieldDef f = text_column("deep");
  f.generated = expr;
  TableSchema schema{"t", {f}, new_index_hint()};
  // version stands in front of schemas so that the loop below must also step over a member it does
  // not want.
  std::string doc = R"({"version":1,"schemas":[)" + table_schema_to_json(schema) + "]}";

  json::Reader r(doc);
  // The root is walked by hand and not through a whole-text reader, because the list has to be
  // read by a reader that already has an object open around it.
  ASSERT_TRUE(r.enter().ok());
  ASSERT_EQ(r.peek(), '{');
  r.bump();
  std::vector<TableSchema> read;
  // first tells next_member whether it is at the first member, before which no comma stands. It is
  // cleared in the loop header, so the continue for skipped members clears it too.
  for (bool first = true;; first = false) {
    auto more = r.next_member(first);
    ASSERT_TRUE(more.ok());
    if (!*more) break;
    auto name = r.member_name();
    ASSERT_TRUE(name.ok());
    if (*name != "schemas") {
      // The value has to be consumed even though it is not used, otherwise the next call of
      // next_member would start in front of it.
      ASSERT_TRUE(r.skip_value().ok());
      continue;
    }
    auto list = deserialize_table_schema_slice(r);
    ASSERT_TRUE(list.ok()) << list.error().message;
    // The first star unwraps the result and the second the optional. The optional is filled here
    // because the document gives schemas an array and not null.
    read = std::move(**list);
  }
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0], schema);
}

TEST(SchemaReader, NestingBeyondTheReaderLimitIsRefusedNotRecursedInto) {
  // The objects are never closed, giving 900,000 bytes of opening text at 9 bytes a level. The
  // reader must give up on depth long before it reaches the end, without using a stack frame for
  // each of the 100,000 levels.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += R"({"Lower":)";
  auto out = kReadGen(deep);
  ASSERT_FALSE(out.ok());
  // Looks for the reason inside the message, since a complaint about the text ending early would
  // also be a failure but would not prove that the depth limit acted.
  EXPECT_NE(out.error().message.find("recursion limit exceeded"), std::string::npos)
      << out.error().message;
}

}  // namespace
