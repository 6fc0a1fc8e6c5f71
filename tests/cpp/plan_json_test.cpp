// The JSON form of steps and step lists: every kind's shape read and
// written back byte for byte, number kinds kept through a round trip, the
// exact refusals with their positions, the nesting budget and the
// whole-plan reader of the log replay.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "query/plan/plan_json.h"
#include "test_support.h"

using namespace quendal;
using namespace quendal::query;

using namespace quendal::test_support;

namespace {

// Reads one step, or a step list when the text is an array, and requires
// that only white space follows.
Result<std::string> read_and_write(const std::string& text) {
  // The four characters are the white space JSON allows. For blank text the result is npos, and
  // the test below keeps it from being used as an index; the step reader then reports the error.
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && text[first] == '[') {
    // parse_step_list takes the whole text and refuses leftovers itself, so this branch needs no
    // finish(). On failure the macro returns the parser's error to the caller unchanged.
    QD_ASSIGN_OR_RETURN(std::vector<Step> steps, parse_step_list(text));
    return step_list_json(steps);
  }
  json::Reader r(text);
  QD_ASSIGN_OR_RETURN(Step step, deserialize_step(r));
  // Reading one step ends at the end of that value. Without this check, text such as `{"One":1} x`
  // would pass as a valid step.
  QD_TRY(r.finish());
  std::string out;
  serialize_step(step, out);
  return out;
}

// One input with the text expected after writing. The two differ when the reader accepts a looser
// form than the writer produces.
struct TextCase {
  const char* in;
  const char* out;  // the written text; nullptr when it is `in` itself
};

// Lets the test framework print the input text of a failing case instead of the bytes of the
// struct.
std::ostream& operator<<(std::ostream& os, const TextCase& c) { return os << c.in; }

class StepText : public ::testing::TestWithParam<TextCase> {};

TEST_P(StepText, ReadsAndWritesBack) {
  auto out = read_and_write(GetParam().in);
  // This has to be an ASSERT, because the next line dereferences the result.
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(*out, GetParam().out ? GetParam().out : GetParam().in);
  // What was written reads again to the same text.
  auto again = read_and_write(*out);
  ASSERT_TRUE(again.ok()) << again.error().message;
  // This matters for the cases whose output differs from their input: the first pass may change
  // the form, the second must not change it again.
  EXPECT_EQ(*again, *out);
}

// Every kind named in the unknown-variant message of the Shapes cases has at least one row here,
// so a new kind needs a row here and a change to those messages. The rows show the four written
// shapes: a bare string for a kind without fields, the plain value for one field, an array for
// several unnamed fields, and an object for named ones.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, StepText,
    ::testing::Values(
        TextCase{R"({"One":17})", nullptr},
        TextCase{R"({"Many":[11,12,13]})", nullptr},
        TextCase{R"({"Collection":9001})", nullptr},
        TextCase{R"("All")", nullptr},
        TextCase{R"({"Forward":4242})", nullptr},
        TextCase{R"({"Backward":4242})", nullptr},
        TextCase{R"({"Hops":2})", nullptr},
        TextCase{R"({"HopsTyped":{"type_hash":4242,"min_depth":1,"max_depth":3}})", nullptr},
        TextCase{R"("Leaves")", nullptr},
        TextCase{R"("Roots")", nullptr},
        TextCase{R"({"WhereEq":["price",3]})", nullptr},
        TextCase{R"({"WhereNeq":["status","closed"]})", nullptr},
        TextCase{R"({"WhereGt":["b",2.0]})", nullptr},
        TextCase{R"({"WhereLt":["b",5.0]})", nullptr},
        TextCase{R"({"WhereGte":["age",18.0]})", nullptr},
        TextCase{R"({"WhereLte":["age",-0.5]})", nullptr},
        TextCase{R"({"WhereBetween":["age",18.0,65.0]})", nullptr},
        TextCase{R"({"WhereIn":["status",["open",1,null]]})", nullptr},
        TextCase{R"({"ArrayContains":["tags",["a",[true,false],{"k":-2}]]})", nullptr},
        TextCase{R"({"Like":["name","jo%",true]})", nullptr},
        TextCase{R"({"StDWithin":[52.52,13.405,1000.0]})", nullptr},
        TextCase{R"({"StContainsPoint":[52.52,13.405]})", nullptr},
        TextCase{R"({"StWithin":[[52.0,13.0],[52.0,14.0],[53.0,14.0],[52.0,13.0]]})", nullptr},
        TextCase{R"({"StContains":[[52.0,13.0]]})", nullptr},
        TextCase{R"({"StIntersects":[]})", nullptr},
        TextCase{R"({"StDistance":["location",52.52,13.405,5000.0]})", nullptr},
        TextCase{R"({"StLength":["route",1500.0]})", nullptr},
        TextCase{R"({"StPerimeter":["shape",0.00125]})", nullptr},
        TextCase{R"({"StArea":["shape",10000.0]})", nullptr},
        TextCase{R"({"VectorNear":{"field":"embedding","query":[0.5,-1.0],"k":10}})", nullptr},
        TextCase{R"({"SearchFilter":["red shoes",null]})", nullptr},
        TextCase{R"({"SearchFilter":["q",2]})", nullptr},
        TextCase{R"({"Bm25Filter":["body","red shoes",0.0]})", nullptr},
        TextCase{R"({"ScoreProject":[[{"Field":"price"},"p"]]})", nullptr},
        TextCase{R"({"WhereIsNull":["deleted",false]})", nullptr},
        TextCase{R"({"WhereNot":{"WhereEq":["status","closed"]}})", nullptr},
        TextCase{R"({"WhereOr":[[{"WhereEq":["a",1]}],[{"WhereGt":["b",2.0]},{"WhereLt":["b",5.0]}]]})", nullptr},
        TextCase{R"({"Intersect":[{"All":null}]})", R"({"Intersect":["All"]})"},
        TextCase{R"({"Union":[{"Collection":9001},{"WhereEq":["x",true]}]})", nullptr},
        TextCase{R"({"Subtract":[]})", nullptr},
        TextCase{R"({"GroupBy":["city"]})", nullptr},
        TextCase{R"({"Having":[{"WhereGt":["n",2.0]}]})", nullptr},
        TextCase{R"("Distinct")", nullptr},
        TextCase{R"({"Sort":[["price",false],["name",true]]})", nullptr},
        TextCase{R"({"SortByVector":{"field":"embedding","query":[0.5,-1.0],"metric":"Cosine"}})", nullptr},
        TextCase{R"({"SortByExpr":{"expr":{"Field":"price"},"ascending":true}})", nullptr},
        TextCase{R"({"Skip":0})", nullptr},
        TextCase{R"({"Take":10})", nullptr},
        TextCase{R"({"Select":["name","city"]})", nullptr}));

INSTANTIATE_TEST_SUITE_P(
    ListsAndForms, StepText,
    ::testing::Values(
        TextCase{R"([{"Collection":9001},{"WhereGt":["price",10.0]}])", nullptr},
        TextCase{"[]", nullptr},
        TextCase{" [ ]\n", "[]"},
        TextCase{R"({"WhereOr":[]})", nullptr},
        TextCase{R"({"WhereOr":[[]]})", nullptr},
        TextCase{"[ {\"One\" : 1} ,\n\t\"All\" ]", R"([{"One":1},"All"])"},
        TextCase{R"({"All":null})", R"("All")"},
        TextCase{R"({"Distinct" : null })", R"("Distinct")"},
        // Struct kinds: members in any order, unknown ones skipped, or an
        // array of the fields in order.
        TextCase{R"({"HopsTyped":{"max_depth":3,"extra":[1,2],"type_hash":5,"min_depth":1}})",
                 R"({"HopsTyped":{"type_hash":5,"min_depth":1,"max_depth":3}})"},
        TextCase{R"({"HopsTyped":[5,1,3]})", R"({"HopsTyped":{"type_hash":5,"min_depth":1,"max_depth":3}})"},
        TextCase{R"({"VectorNear":["e",[1, 2.5, -3],7]})", R"({"VectorNear":{"field":"e","query":[1.0,2.5,-3.0],"k":7}})"},
        TextCase{R"({"SortByVector":{"metric":{"L1":null},"query":[],"field":"v"}})",
                 R"({"SortByVector":{"field":"v","query":[],"metric":"L1"}})"},
        TextCase{R"({"SortByExpr":[{"Lit":1},false]})", R"({"SortByExpr":{"expr":{"Lit":1.0},"ascending":false}})"},
        TextCase{R"({"\u0041ll":null})", R"("All")"}));

// The large integers sit at the edges of exactness. 4611686018427387905 is 2^62 + 1, which a
// double would round to 2^62. 18446744073709551615 is the largest unsigned 64-bit value; one more
// no longer fits an integer and becomes a float. 16777217 is 2^24 + 1, which a 32-bit float cannot
// hold, so it is written as 16777216.0. Object members inside a value come back sorted by name.
INSTANTIATE_TEST_SUITE_P(
    NumberForms, StepText,
    ::testing::Values(
        // An ordering bound keeps its kind: an integer (a parameter's) stays
        // exact, a float (a literal's, or an older plan's) stays a float.
        TextCase{R"({"WhereGt":["price",10]})", nullptr},
        TextCase{R"({"WhereGte":["id",4611686018427387905]})", nullptr},
        TextCase{R"({"WhereBetween":["id",-9223372036854775807,18446744073709551615]})", nullptr},
        TextCase{R"({"WhereEq":["n",3.0]})", nullptr},
        TextCase{R"({"WhereEq":["n",-3]})", nullptr},
        TextCase{R"({"WhereEq":["n",-0.0]})", nullptr},
        TextCase{R"({"WhereEq":["o",{"b":1,"a":2}]})", R"({"WhereEq":["o",{"a":2,"b":1}]})"},
        TextCase{R"({"WhereEq":["n",18446744073709551616]})", R"({"WhereEq":["n",1.8446744073709552e+19]})"},
        TextCase{R"({"WhereEq":["n",-9223372036854775809]})", R"({"WhereEq":["n",-9.223372036854776e+18]})"},
        TextCase{R"({"WhereEq":["n",18446744073709551615]})", nullptr},
        TextCase{R"({"WhereGt":["x",1e16]})", R"({"WhereGt":["x",1e+16]})"},
        TextCase{R"({"WhereGt":["x",0.00000025]})", R"({"WhereGt":["x",2.5e-7]})"},
        TextCase{R"({"Take":18446744073709551615})", nullptr},
        TextCase{R"({"Hops":4294967295})", nullptr},
        TextCase{R"({"VectorNear":{"field":"e","query":[0.1,16777217],"k":1}})",
                 R"({"VectorNear":{"field":"e","query":[0.1,16777216.0],"k":1}})"},
        TextCase{R"({"Select":["a\"b\\c\n\u0001\u00e9"]})", "{\"Select\":[\"a\\\"b\\\\c\\n\\u0001\xc3\xa9\"]}"}));

// An input that must be refused, and the text of its error. The input goes through read_and_write,
// so it may be a single step or a list.
struct ErrorCase {
  const char* in;
  const char* error;  // exact; without " at line" only the message is compared
};

std::ostream& operator<<(std::ostream& os, const ErrorCase& c) { return os << c.in; }

class StepTextError : public ::testing::TestWithParam<ErrorCase> {};

// If an input is accepted by mistake, the message shows what it was written back as, which tells
// how it was understood.
TEST_P(StepTextError, IsRefusedWithExactMessage) {
  auto out = read_and_write(GetParam().in);
  ASSERT_FALSE(out.ok()) << *out;
  expect_error_text(out.error().message, GetParam().error);
}

// Columns count from 1 and point at the last character read: for `"all"` that is the closing
// quote, column 5, and for `{"WhereGt":["price"]}` the closing bracket, column 20. Too few
// elements are reported with the length found, while too many are reported as trailing characters,
// because reading stops at the expected count. The list of kinds in the first two cases is in a
// fixed order and must match letter for letter.
INSTANTIATE_TEST_SUITE_P(
    Shapes, StepTextError,
    ::testing::Values(
        ErrorCase{R"("all")",
                  "unknown variant `all`, expected one of `One`, `Many`, `Collection`, `All`, `Forward`, "
                  "`Backward`, `Hops`, `HopsTyped`, `Leaves`, `Roots`, `WhereEq`, `WhereNeq`, `WhereGt`, "
                  "`WhereLt`, `WhereGte`, `WhereLte`, `WhereBetween`, `WhereIn`, `ArrayContains`, `Like`, "
                  "`StDWithin`, `StContainsPoint`, `StWithin`, `StContains`, `StIntersects`, `StDistance`, "
                  "`StLength`, `StPerimeter`, `StArea`, `VectorNear`, `SearchFilter`, `Bm25Filter`, "
                  "`ScoreProject`, `WhereIsNull`, `WhereNot`, `WhereOr`, `Intersect`, `Union`, `Subtract`, "
                  "`GroupBy`, `Having`, `Distinct`, `Sort`, `SortByVector`, `SortByExpr`, `Skip`, `Take`, "
                  "`Select` at line 1 column 5"},
        ErrorCase{R"({"where":1})", "unknown variant `where`, expected one of `One`, `Many`, `Collection`, `All`, "
                                    "`Forward`, `Backward`, `Hops`, `HopsTyped`, `Leaves`, `Roots`, `WhereEq`, "
                                    "`WhereNeq`, `WhereGt`, `WhereLt`, `WhereGte`, `WhereLte`, `WhereBetween`, "
                                    "`WhereIn`, `ArrayContains`, `Like`, `StDWithin`, `StContainsPoint`, "
                                    "`StWithin`, `StContains`, `StIntersects`, `StDistance`, `StLength`, "
                                    "`StPerimeter`, `StArea`, `VectorNear`, `SearchFilter`, `Bm25Filter`, "
                                    "`ScoreProject`, `WhereIsNull`, `WhereNot`, `WhereOr`, `Intersect`, `Union`, "
                                    "`Subtract`, `GroupBy`, `Having`, `Distinct`, `Sort`, `SortByVector`, "
                                    "`SortByExpr`, `Skip`, `Take`, `Select` at line 1 column 8"},
        ErrorCase{R"("WhereEq")", "invalid type: unit variant, expected tuple variant at line 1 column 9"},
        ErrorCase{R"("Many")", "invalid type: unit variant, expected newtype variant"},
        ErrorCase{R"("HopsTyped")", "invalid type: unit variant, expected struct variant"},
        ErrorCase{R"({"All":0})", "invalid type: integer `0`, expected unit at line 1 column 8"},
        ErrorCase{R"({"All":{}})", "invalid type: map, expected unit"},
        ErrorCase{R"({"All":"x"})", "invalid type: string \"x\", expected unit"},
        ErrorCase{R"({"WhereGt":["price"]})",
                  "invalid length 1, expected tuple variant Step::WhereGt with 2 elements at line 1 column 20"},
        ErrorCase{R"({"WhereGt":[]})", "invalid length 0, expected tuple variant Step::WhereGt with 2 elements"},
        ErrorCase{R"({"WhereGt":["price",1.0,2.0]})", "trailing characters"},
        ErrorCase{R"({"WhereGt":{"0":"price"}})", "invalid type: map, expected tuple variant Step::WhereGt"},
        ErrorCase{R"({"One":1,"Many":[2]})", "expected `}` after the only member of a variant at line 1 column 9"},
        ErrorCase{R"({})", "expected a variant name as the only member"},
        ErrorCase{R"(5)", "invalid type: integer `5`, expected enum Step"},
        ErrorCase{R"({"Select":"name"})", "invalid type: string \"name\", expected a sequence"},
        ErrorCase{R"({"Sort":[["a"]]})", "invalid length 1, expected a tuple of size 2"},
        ErrorCase{R"({"Sort":[["a",true,1]]})", "trailing characters"},
        ErrorCase{R"({"StWithin":[[1.0]]})", "invalid length 1, expected a tuple of size 2"},
        ErrorCase{R"({"ScoreProject":[[{"Lit":1.0}]]})", "invalid length 1, expected a tuple of size 2"},
        ErrorCase{R"({"WhereOr":[{"One":1}]})", "invalid type: map, expected a sequence"},
        ErrorCase{R"({"WhereNot":[]})", "invalid type: sequence, expected enum Step"}));

// When several fields are missing, the error names the first in field order: an empty HopsTyped
// object reports type_hash, although all three are absent. A repeated field is refused and does
// not replace the earlier value, whereas an unknown one is skipped. The array form follows the
// rules of the unnamed kinds for too few and too many elements.
INSTANTIATE_TEST_SUITE_P(
    StructKinds, StepTextError,
    ::testing::Values(
        ErrorCase{R"({"HopsTyped":{"type_hash":5,"min_depth":1}})", "missing field `max_depth`"},
        ErrorCase{R"({"HopsTyped":{}})", "missing field `type_hash`"},
        ErrorCase{R"({"HopsTyped":{"type_hash":5,"min_depth":1,"min_depth":2,"max_depth":3}})",
                  "duplicate field `min_depth`"},
        ErrorCase{R"({"HopsTyped":[5,1]})",
                  "invalid length 2, expected struct variant Step::HopsTyped with 3 elements"},
        ErrorCase{R"({"HopsTyped":[5,1,3,4]})", "trailing characters"},
        ErrorCase{R"({"HopsTyped":5})", "invalid type: integer `5`, expected struct variant Step::HopsTyped"},
        ErrorCase{R"({"VectorNear":{"field":"e","query":[]}})", "missing field `k`"},
        ErrorCase{R"({"SortByVector":{"field":"v","query":[],"metric":"cos"}})",
                  "unknown variant `cos`, expected one of `Cosine`, `L2`, `Dot`, `L1`"},
        ErrorCase{R"({"SortByExpr":{"expr":{"Lit":1.0}}})", "missing field `ascending`"}));

// The wording depends on what failed. -1 for Take is an integer outside the range, so it is an
// invalid value; 1.5 is another kind of number, so it is an invalid type. 5.0 is refused for an id
// even though it is whole. 18446744073709551616 is reported as a float because it has already
// become one when the field sees it. 4294967296 is one above the largest 32-bit count, which the
// NumberForms cases accept.
INSTANTIATE_TEST_SUITE_P(
    FieldValues, StepTextError,
    ::testing::Values(
        ErrorCase{R"({"Take":-1})", "invalid value: integer `-1`, expected usize"},
        ErrorCase{R"({"Take":1.5})", "invalid type: floating point `1.5`, expected usize"},
        ErrorCase{R"({"One":5.0})", "invalid type: floating point `5.0`, expected u64"},
        ErrorCase{R"({"One":"x"})", "invalid type: string \"x\", expected u64 at line 1 column 10"},
        ErrorCase{R"({"One":[1]})", "invalid type: sequence, expected u64 at line 1 column 8"},
        ErrorCase{R"({"One":18446744073709551616})",
                  "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        ErrorCase{R"({"Many":[1,-2]})", "invalid value: integer `-2`, expected u64"},
        ErrorCase{R"({"Hops":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        ErrorCase{R"({"HopsTyped":[5,1,true]})", "invalid type: boolean `true`, expected u32"},
        ErrorCase{R"({"VectorNear":{"field":"e","query":[],"k":null}})", "invalid type: null, expected usize"},
        ErrorCase{R"({"SearchFilter":["q"]})",
                  "invalid length 1, expected tuple variant Step::SearchFilter with 2 elements"},
        ErrorCase{R"({"SearchFilter":["q",-1]})", "invalid value: integer `-1`, expected u32"},
        ErrorCase{R"({"WhereGt":["x",null]})", "invalid type: null, expected f64 at line 1 column 20"},
        ErrorCase{R"({"WhereGt":["x","1"]})", "invalid type: string \"1\", expected f64"},
        ErrorCase{R"({"StWithin":[[1.0,null]]})", "invalid type: null, expected f64"},
        ErrorCase{R"({"VectorNear":{"field":"e","query":[1,null],"k":1}})", "invalid type: null, expected f32"},
        // Beyond the range of finite 32-bit floats: refused where it
        // stands, since it would be written back as null.
        ErrorCase{R"([{"VectorNear":{"field":"e","query":[1e39],"k":1}}])",
                  "invalid value: floating point `1e+39`, expected a finite f32 at line 1 column 41"},
        ErrorCase{R"({"SortByVector":{"field":"v","query":[0.5,-3.5e38],"metric":"L2"}})",
                  "invalid value: floating point `-3.5e+38`, expected a finite f32"},
        ErrorCase{R"({"SortByExpr":{"expr":{"VectorCosine":{"field":"e","query":[1e300]}},"ascending":true}})",
                  "invalid value: floating point `1e+300`, expected a finite f32"},
        ErrorCase{R"({"Like":["n","p",1]})", "invalid type: integer `1`, expected a boolean"},
        ErrorCase{R"({"WhereEq":[1,2]})", "invalid type: integer `1`, expected a string"},
        ErrorCase{R"({"GroupBy":["a",null]})", "invalid type: null, expected a string"}));

INSTANTIATE_TEST_SUITE_P(
    WholePlan, StepTextError,
    ::testing::Values(
        ErrorCase{R"([{"One":1}] x)", "trailing characters at line 1 column 13"},
        ErrorCase{"[]\n]", "trailing characters at line 2 column 1"},
        ErrorCase{R"([{"One":1},])", "trailing comma"},
        ErrorCase{R"([{"One":1})", "EOF while parsing a list"}));

TEST(StepText, WholePlanReaderWantsAnArray) {
  // read_and_write would send this text to the single-step reader, because it does not start with
  // a bracket. The test therefore calls the list reader directly, which does not wrap a lone step
  // into a list.
  auto steps = parse_step_list(R"({"One":1})");
  ASSERT_FALSE(steps.ok());
  expect_error_text(steps.error().message, "invalid type: map, expected a sequence");
}

// A step list around one `WhereEq` inside `depth` `WhereNot`: the list, each
// `WhereNot` object, the `WhereEq` object and its array are open at once.
std::string negations(int depth) {
  // The text is built without any white space, in the same form the writer uses, so that the test
  // below can compare it with the written list directly.
  std::string text = "[";
  for (int i = 0; i < depth; ++i) text += R"({"WhereNot":)";
  text += R"({"WhereEq":["status","closed"]})";
  for (int i = 0; i < depth; ++i) text += "}";
  return text + "]";
}

TEST(StepText, NestingBudgetCountsEveryOpenContainer) {
  // Three containers are open besides the negations, so 124 of them make 127 open at once, the
  // most that is accepted. With 125 the count is 128 and the reader refuses.
  auto within = parse_step_list(negations(124));
  ASSERT_TRUE(within.ok()) << within.error().message;
  // Comparing the text also shows that the writer handles the deepest plan the reader lets in.
  EXPECT_EQ(step_list_json(*within), negations(124));

  auto beyond = parse_step_list(negations(125));
  ASSERT_FALSE(beyond.ok());
  // Excess depth comes back as an ordinary error, so a deeply nested text cannot exhaust the stack
  // through recursion.
  expect_error_text(beyond.error().message, "recursion limit exceeded");
}

TEST(StepText, NumberKindsOfValuesSurviveAndStayApart) {
  auto integer = parse_step_list(R"([{"WhereEq":["n",3]}])");
  auto floating = parse_step_list(R"([{"WhereEq":["n",3.0]}])");
  // Both results are dereferenced below, so both have to be present first.
  ASSERT_TRUE(integer.ok() && floating.ok());
  // The two numbers are equal as values, so identical has to compare their kinds as well.
  // Otherwise a plan holding 3 would count as the same as one holding 3.0, though they are written
  // differently.
  EXPECT_FALSE(identical(*integer, *floating));
  // An integer without a minus sign is read as the unsigned kind. std::get throws if the step is
  // not a WhereEq, so the line also checks the kind of step.
  EXPECT_EQ(std::get<Step::WhereEq>((*integer)[0].kind).value.kind(), json::Kind::UInt);
  EXPECT_EQ(std::get<Step::WhereEq>((*floating)[0].kind).value.kind(), json::Kind::Float);
}

TEST(StepText, FloatsJustPastTheLargestRoundToIt) {
  // As a double, 3.4028235e38 lies slightly above the largest 32-bit float, about 3.40282347e38,
  // but rounds to it. Comparing the double with that maximum before the conversion would refuse
  // it. The text matters because it is also how the writer prints the largest float, so a refusal
  // here would make a written plan unreadable. A value such as 3.5e38 is really out of range and
  // is refused in the FieldValues cases.
  auto out = read_and_write(R"({"VectorNear":{"field":"e","query":[3.4028235e38,-3.4028235e38],"k":1}})");
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(*out, R"({"VectorNear":{"field":"e","query":[3.4028235e+38,-3.4028235e+38],"k":1}})");
}

TEST(StepText, NonFiniteFloatsAreWrittenAsNull) {
  std::string out;
  // The steps are built directly, since JSON has no text for infinity or NaN. The written null
  // cannot be read back: the FieldValues cases refuse null both as a bound and as a vector
  // component.
  serialize_step(Step::WhereGt{"x", std::numeric_limits<double>::infinity()}, out);
  EXPECT_EQ(out, R"({"WhereGt":["x",null]})");
  // serialize_step appends to the string, so the first step has to be removed before the next is
  // written.
  out.clear();
  // The component 0.1f is written as 0.1, the shortest text that gives the same 32-bit float.
  // Printed as a double it would be 0.10000000149011612.
  serialize_step(Step::VectorNear{"e", {0.1f, std::numeric_limits<float>::quiet_NaN()}, 3}, out);
  EXPECT_EQ(out, R"({"VectorNear":{"field":"e","query":[0.1,null],"k":3}})");
}

}  // namespace
