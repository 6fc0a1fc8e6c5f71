// Select items over one payload: values and column names of every item
// form, CASE branches, the comparison operators, and literal arguments that
// must never be read as members.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "query/plan/case_cond.h"
#include "query/exec/json_compare.h"
#include "query/plan/score_json.h"
#include "query/exec/select_item_eval.h"
#include "query/plan/select_item_text.h"
#include "test_support.h"

using namespace quendal;
using namespace quendal::query;

using namespace quendal::test_support;

namespace {

// The item's value as JSON text, or "(none)" for no value.
std::string value_text(std::string_view item, std::string_view payload) {
  // An empty optional means the item yields no value, which differs from a JSON null: the first
  // becomes "(none)", the second "null".
  auto v = eval_projection_item(item, parse_json(payload));
  return v ? json::to_string(*v) : "(none)";
}

struct ItemCase {
  std::string item;
  const char* payload;
  const char* value;  // JSON text, or "(none)"
  std::string name;
};

class SelectItem : public ::testing::TestWithParam<ItemCase> {};

TEST_P(SelectItem, EvaluatesAndNames) {
  const ItemCase& c = GetParam();
  // The name depends on the item's text alone, so it is checked even where the payload gives no
  // value.
  EXPECT_EQ(value_text(c.item, c.payload), c.value) << c.item;
  EXPECT_EQ(projection_output_name(c.item), c.name) << c.item;
}

// Evaluation passes through both aliases to price, while the outermost alias gives the column
// name.
const std::string kNestedAlias = "__AS__a\x01__AS__b\x01price";

// An alias prefix without its end byte still loses the prefix in the column name, though the value
// is looked up under the full text. The trailing separator of "__JP_OBJ__a__" asks for the member
// with the empty key. YEAR works in UTC: 00:30 at +02:00 on January 1, 2024 is 22:30 on December
// 31, 2023. The polygon's mean counts the repeated closing vertex, so x is (0 + 1 + 1 + 0 + 0) / 5
// = 0.4 rather than 0.5. An unknown function gives null, not a missing value.
INSTANTIATE_TEST_SUITE_P(
    Forms, SelectItem,
    ::testing::Values(
        ItemCase{kNestedAlias, R"({"price":3})", "3", "a"},
        ItemCase{"price", R"({"price":1.0})", "1.0", "price"},
        // Short names, and an alias prefix without its 0x01 byte, are
        // member names.
        ItemCase{"_key", R"({"_key":"k"})", R"("k")", "_key"},
        ItemCase{"__AS__", R"({"__AS__":1})", "1", ""},
        ItemCase{"__AS__x", R"({"x":1})", "(none)", "x"},
        ItemCase{"missing", R"({"x":1})", "(none)", "missing"},
        ItemCase{"x", "[1,2]", "(none)", "x"},
        // Aggregates have no value here; their names.
        ItemCase{"__AGG__SUM__price", R"({"price":3})", "(none)", "sum"},
        ItemCase{"__AGG__COUNTD__city", R"({"city":"x"})", "(none)", "count"},
        ItemCase{"__AGG__countd__city", "{}", "(none)", "count"},
        ItemCase{"__AGG__COUNT__*", "{}", "(none)", "count"},
        // JSON paths.
        ItemCase{"__JP_TEXT__data__a", R"({"data":{"a":{"b":1}}})", R"("{\"b\":1}")", "a"},
        ItemCase{"__JP_TEXT__data__a", R"({"data":{"a":"x"}})", R"("x")", "a"},
        ItemCase{"__JP_TEXT__data__a", R"({"data":{"a":7}})", R"("7")", "a"},
        ItemCase{"__JP_TEXT__data__a", R"({"data":{"a":null}})", R"("null")", "a"},
        ItemCase{"__JP_TEXT__data__a", R"({"data":5})", "(none)", "a"},
        ItemCase{"__JP_OBJ__data__a", R"({"data":{"a":{"b":1}}})", R"({"b":1})", "a"},
        ItemCase{"__JP_OBJ__data__a", R"({"data":{"a":"x"}})", R"("x")", "a"},
        ItemCase{"__JP_OBJ__a__", R"({"a":{"":2,"b":3}})", "2", ""},
        ItemCase{"__JP_OBJ__a", R"({"a":[1]})", "[1]", "a"},
        // GeoJSON text of a member, quotes and all for a string.
        ItemCase{"__ST_AsGeoJSON__geom", R"({"geom":{"type":"Point","coordinates":[1,2]}})",
                 R"("{\"coordinates\":[1,2],\"type\":\"Point\"}")", "geom"},
        ItemCase{"__ST_AsGeoJSON__geom", R"({"geom":"x"})", R"("\"x\"")", "geom"},
        ItemCase{"__ST_AsGeoJSON__geom", "{}", "(none)", "geom"},
        // Functions: fewer than two pieces or a non-object payload give no
        // value; an unaliased function item is named by its text.
        ItemCase{"__FUNC__UPPER", R"({"name":"x"})", "(none)", "__FUNC__UPPER"},
        ItemCase{"__FUNC__UPPER__name", R"({"name":"city"})", R"("CITY")", "__FUNC__UPPER__name"},
        ItemCase{"__FUNC__UPPER__name", "[]", "(none)", "__FUNC__UPPER__name"},
        ItemCase{"__FUNC__NOPE__name", R"({"name":"x"})", "null", "__FUNC__NOPE__name"},
        ItemCase{"__AS__y\x01__FUNC__YEAR__ts", R"({"ts":"2024-01-01T00:30:00+02:00"})", "2023", "y"},
        // Centroids: the vertex mean of the payload's own geometry, the
        // field after the prefix unread.
        ItemCase{"__ST_Centroid__geom", R"({"geom":{"type":"Point","coordinates":[1,2]}})",
                 R"({"coordinates":[1.0,2.0],"type":"Point"})", "__ST_Centroid__geom"},
        ItemCase{"__AS__c\x01__ST_Centroid__x",
                 R"({"g":{"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1],[0,0]]]}})",
                 R"({"coordinates":[0.4,0.4],"type":"Point"})", "c"},
        ItemCase{"__ST_Centroid__geom", R"({"geom":{"type":"point","coordinates":[1,2]}})", "(none)",
                 "__ST_Centroid__geom"}));

// The payload of the literal-argument cases: a member named like a literal,
// and a member whose value names another member.
constexpr const char* kDoc = R"({"title":"T","password_hash":"s3cret","name":"city","city":"Oslo"})";

std::string func(std::string_view name, std::vector<std::string> args) {
  return function_item(name, args);
}

TEST(FunctionArguments, LiteralsAreNeverLookedUp) {
  // The literal "password_hash" is also a member of kDoc, so a lookup by mistake would print
  // "s3cret". Literals containing "__" would break into two arguments if written unmarked. CONCAT
  // skips a null argument, so the missing nickname leaves "T". SUBSTRING takes start and length in
  // one literal, counting from 1: "2_3" on "Oslo" is "slo". DATE_TRUNC of "T", which is no date,
  // is null.
  struct {
    std::string item;
    const char* value;
  } cases[] = {
      {func("CONCAT", {"title", encode_literal_piece("password_hash")}), R"("Tpassword_hash")"},
      {func("CONCAT", {"title", encode_literal_piece("a__b")}), R"("Ta__b")"},
      {func("REPLACE", {"title", encode_literal_piece("T"), encode_literal_piece("x__y")}), R"("x__y")"},
      {func("UPPER", {"name"}), R"("CITY")"},  // resolved once: "city", not "Oslo"
      {func("UPPER", {"nickname"}), "null"},   // a missing member is null, not its name
      {func("CONCAT", {"title", "nickname", encode_literal_piece("")}), R"("T")"},
      {func("SUBSTRING", {"title", encode_literal_piece("1_1")}), R"("T")"},
      {func("SUBSTRING", {"city", encode_literal_piece("2_3")}), R"("slo")"},
      {func("DATE_TRUNC", {encode_literal_piece("month"), "title"}), "null"},
      {func("UUIDV5", {encode_literal_piece(""), encode_literal_piece("python.org")}),
       R"("886313e1-3b8a-5372-9b90-0c9aee199e5d")"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_text(c.item, kDoc), c.value) << c.item;
}

TEST(FunctionArguments, ColumnNamesShowLiteralsPlainly) {
  // The name shows the decoded literal, so its "__" looks like a separator. A column name
  // therefore cannot be split back into the arguments.
  EXPECT_EQ(projection_output_name(func("CONCAT", {"title", encode_literal_piece("a__b")})), "__FUNC__CONCAT__title__a__b");
  EXPECT_EQ(projection_output_name(func("DATE_TRUNC", {encode_literal_piece("month"), "t"})), "__FUNC__DATE_TRUNC__month__t");
  EXPECT_EQ(projection_output_name("__FUNC__UPPER__name"), "__FUNC__UPPER__name");
}

TEST(FunctionArguments, EachPieceResolvesOnce) {
  json::Object payload = parse_json(kDoc).as_object();
  std::vector<std::string> marked = {"name", encode_literal_piece("name"), "absent", ""};
  // These are views into marked, which must stay alive and unchanged while they are used.
  std::vector<std::string_view> pieces(marked.begin(), marked.end());
  std::vector<json::Value> args = resolve_func_args(pieces, payload);
  ASSERT_EQ(args.size(), 4u);
  // kDoc also has a member "city", so a second lookup would give "Oslo" here.
  EXPECT_EQ(args[0], json::Value("city"));
  EXPECT_EQ(args[1], json::Value("name"));
  EXPECT_TRUE(args[2].is_null());
  // An unmarked empty piece is a field name that the payload lacks, not an empty literal, hence
  // null.
  EXPECT_TRUE(args[3].is_null());
}

TEST(AggregateItems, AreFoundBehindOneAlias) {
  EXPECT_EQ(agg_item_text("__AS__n\x01__AGG__COUNT__*"), std::optional<std::string_view>("__AGG__COUNT__*"));
  EXPECT_EQ(agg_item_text("__AGG__SUM__x"), std::optional<std::string_view>("__AGG__SUM__x"));
  // Without the 0x01 byte the alias never ends, so the aggregate text behind it is not recognized.
  EXPECT_FALSE(agg_item_text("__AS__n__AGG__SUM__x").has_value());
  // One alias is looked through here and no more, unlike evaluation, which strips nested aliases.
  EXPECT_FALSE(agg_item_text("__AS__a\x01__AS__b\x01__AGG__SUM__x").has_value());
  EXPECT_FALSE(agg_item_text("price").has_value());
  std::vector<std::string> aggregates = {"__AGG__SUM__x", "__AS__n\x01__AGG__COUNT__*"};
  // A list of aggregates alone has no plain item, and neither has an empty list; both give an
  // empty optional.
  EXPECT_FALSE(first_plain_item_name(aggregates).has_value());
  EXPECT_FALSE(first_plain_item_name(std::vector<std::string>{}).has_value());
  // The literal is split after \x01 because c is a hex digit: "\x01city" would be read as the
  // escape \x01c followed by "ity".
  std::vector<std::string> mixed = {"__AGG__SUM__x", "__AS__c\x01" "city", "price"};
  EXPECT_EQ(first_plain_item_name(mixed), std::optional<std::string>("c"));
}

TEST(RowColumns, TheLaterItemWins) {
  json::Object row;
  put_column(row, "count", json::Value(1));
  put_column(row, "x", json::Value(2));
  put_column(row, "count", json::Value(3));
  // The second "count" replaces the value of the first, so the row keeps one member of that name.
  EXPECT_EQ(json::to_string(json::Value(row)), R"({"count":3,"x":2})");
}

// CASE items, written as the parser writes them.
std::string case_text(std::vector<std::pair<CaseCond, json::Value>> branches, json::Value else_val) {
  // The branches keep their given order through serialization, which matters as the first one that
  // holds decides the value.
  PlainCase pc{std::move(branches), std::move(else_val)};
  std::string out;
  serialize_plain_case(pc, out);
  return case_item(out);
}

TEST(CaseItem, TakesTheFirstBranchThatHolds) {
  std::string item = case_text({{CaseCond{"", "price", CmpOp::Gt, json::Value(10.0)}, json::Value("high")}},
                               json::Value("low"));
  EXPECT_EQ(value_text(item, R"({"price":12})"), R"("high")");
  // The string "12" is not converted to a number, so the comparison with 10 fails and the else
  // value is taken.
  EXPECT_EQ(value_text(item, R"({"price":"12"})"), R"("low")");
  EXPECT_EQ(value_text(item, "{}"), R"("low")");
  // A payload that is no object still reaches the else value, whereas a function item gives no
  // value for it.
  EXPECT_EQ(value_text(item, "[]"), R"("low")");
  EXPECT_EQ(projection_output_name(item), "case");
  EXPECT_EQ(projection_output_name("__AS__band\x01" + item), "band");

  // A missing member reads as null: "= NULL" holds, "!= 5" holds too.
  std::string is_null = case_text({{CaseCond{"", "gone", CmpOp::Eq, json::Value()}, json::Value(1)}}, json::Value(0));
  // Null equals null here, unlike in SQL, where a comparison with NULL is not true.
  EXPECT_EQ(value_text(is_null, "{}"), "1");
  std::string not_five =
      case_text({{CaseCond{"", "v", CmpOp::Neq, json::Value(5)}, json::Value("other")}}, json::Value("five"));
  // Inequality holds across types: the string "5" and null both differ from the number 5.
  for (const char* doc : {R"({"v":"5"})", R"({"v":null})", "{}"}) EXPECT_EQ(value_text(not_five, doc), R"("other")") << doc;
  // Numbers compare by value, so 5.0 equals 5 and the else value follows.
  EXPECT_EQ(value_text(not_five, R"({"v":5.0})"), R"("five")");

  std::string ilike = case_text({{CaseCond{"", "s", CmpOp::ILike, json::Value("h%")}, json::Value(true)}}, json::Value(false));
  // ILIKE ignores case, and the % matches the rest of the string.
  EXPECT_EQ(value_text(ilike, R"({"s":"Hello"})"), "true");
  std::string strasse =
      case_text({{CaseCond{"", "s", CmpOp::ILike, json::Value("straße")}, json::Value(true)}}, json::Value(false));
  // Ignoring case does not turn ß into "ss", so the two spellings stay different.
  EXPECT_EQ(value_text(strasse, R"({"s":"STRASSE"})"), "false");
}

TEST(CaseItem, UnreadableTextIsNullNotNoValue) {
  std::string good = case_text({}, json::Value("e"));
  std::string body = good.substr(kCasePrefix.size());
  // Whitespace after the JSON is accepted, other trailing text is not. The else value is required
  // and may appear once; an unknown member is skipped. The array form lists the same parts by
  // position: first the branches, each a condition and its value, then the else value.
  struct {
    std::string item;
    const char* value;
  } cases[] = {
      {good, R"("e")"},
      {good + "  \n", R"("e")"},
      {good + "x", "null"},
      {std::string(kCasePrefix) + R"({"branches":[]})", "null"},
      {std::string(kCasePrefix) + R"({"else_val":1,"branches":[],"else_val":2})", "null"},
      {std::string(kCasePrefix) + R"({"else_val":1,"other":[1],"branches":[]})", "1"},
      {std::string(kCasePrefix) + R"([[[{"var":"","field":"a","op":"Eq","val":1},"one"]],"else"])", R"("else")"},
      {std::string(kCasePrefix) + "not json", "null"},
      {std::string(kCasePrefix) + std::string(200, '[') + std::string(200, ']'), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_text(c.item, R"({"a":2})"), c.value) << c.item;
  // Index 6 is the array form, so inserting a case before it shifts this check. With a = 1 its
  // condition holds and gives "one"; the loop's a = 2 gave "else".
  EXPECT_EQ(value_text(cases[6].item, R"({"a":1})"), R"("one")");
}

// Both sides are JSON text, so a string operand carries its own quotes: R"("10")" is a string and
// "10" a number.
struct CompareCase {
  const char* left;
  CmpOp op;
  const char* right;
  bool expected;
};

class JsonComparison : public ::testing::TestWithParam<CompareCase> {};

TEST_P(JsonComparison, Holds) {
  const CompareCase& c = GetParam();
  EXPECT_EQ(compare_json_by_op(parse_json(c.left), c.op, parse_json(c.right)), c.expected)
      << c.left << " " << cmp_op_name(c.op) << " " << c.right;
}

// Numbers compare by value, even inside arrays, and nothing is converted between types, so the
// string "10" is not greater than 9. Ordering holds for numbers and strings but not for booleans
// or null: null = null is true while null <= null is false, so Lte is not simply Lt or Eq. String
// order is case-sensitive, with "B" (0x42) before "a" (0x61). ILIKE needs strings on both sides:
// the number 5 does not match "5".
INSTANTIATE_TEST_SUITE_P(
    Operators, JsonComparison,
    ::testing::Values(CompareCase{"10", CmpOp::Eq, "10.0", true}, CompareCase{"10", CmpOp::Gte, "10.0", true},
                      CompareCase{R"("10")", CmpOp::Gt, "9", false}, CompareCase{R"("5")", CmpOp::Neq, "5", true},
                      CompareCase{"null", CmpOp::Eq, "null", true}, CompareCase{R"("a")", CmpOp::Lt, R"("ab")", true},
                      CompareCase{"true", CmpOp::Lt, "false", false}, CompareCase{"false", CmpOp::Lt, "true", false},
                      CompareCase{"-1", CmpOp::Lt, "0", true}, CompareCase{"2", CmpOp::Lte, "2.0", true},
                      CompareCase{R"("b")", CmpOp::Gte, R"("a")", true}, CompareCase{R"("B")", CmpOp::Gt, R"("a")", false},
                      CompareCase{"[1,2]", CmpOp::Eq, "[1,2]", true}, CompareCase{"[1]", CmpOp::Eq, "[1.0]", true},
                      CompareCase{R"({"a":1})", CmpOp::Eq, R"({"a":1})", true}, CompareCase{"null", CmpOp::Lte, "null", false},
                      CompareCase{"null", CmpOp::Neq, "0", true}, CompareCase{R"("Hello")", CmpOp::ILike, R"("h%")", true},
                      CompareCase{"5", CmpOp::ILike, R"("5")", false},
                      CompareCase{R"("STRASSE")", CmpOp::ILike, R"("straße")", false}));

}  // namespace
