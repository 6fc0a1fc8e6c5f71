// Evaluation of generated-column expressions: member texts by JSON kind,
// the empty-value rules of the list operations, and Unicode full case
// mapping (the results of Python's str.lower and str.upper).
#include <gtest/gtest.h>

#include <string>

#include "common/json_reader.h"
#include "schema/gen_expr.h"

using namespace quendal;
using namespace quendal::schema;

namespace {

GenExpr field(std::string name) { return GenExpr{gen::Field{std::move(name)}}; }
GenExpr lit(std::string text) { return GenExpr{gen::Lit{std::move(text)}}; }
// The child expression is wrapped in gen::Operand, and CopiesAreDeep below reaches it again with
// ->, so each operation holds its operand as a nested GenExpr.
GenExpr lower(GenExpr e) { return GenExpr{gen::Lower{gen::Operand(std::move(e))}}; }
GenExpr upper(GenExpr e) { return GenExpr{gen::Upper{gen::Operand(std::move(e))}}; }
GenExpr concat(std::vector<GenExpr> parts) { return GenExpr{gen::Concat{std::move(parts)}}; }
GenExpr concat_ws(std::string sep, std::vector<GenExpr> parts) {
  return GenExpr{gen::ConcatWs{std::move(sep), std::move(parts)}};
}
GenExpr coalesce(std::vector<GenExpr> parts) { return GenExpr{gen::Coalesce{std::move(parts)}}; }

// One evaluation: doc is JSON text parsed afresh for the case, and expected is the whole resulting
// text, where "" stands for an empty result.
struct EvalCase {
  const char* name;
  GenExpr expr;
  const char* doc;
  std::string expected;
};

// GoogleTest prints a parameter through this operator, so a failure shows the case name instead of
// a dump of the object's bytes.
std::ostream& operator<<(std::ostream& os, const EvalCase& c) { return os << c.name; }

class GenEval : public ::testing::TestWithParam<EvalCase> {};

TEST_P(GenEval, GivesText) {
  auto doc = json::parse(GetParam().doc);
  // ASSERT ends the test here, because the next line dereferences doc, which holds no value after
  // a failed parse.
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(eval_gen_expr(GetParam().expr, doc->as_object()), GetParam().expected);
}

// The two raw literals join into one object. It separates the kinds of emptiness: "nul" is null,
// "e" is an empty string, and "missing" is not there at all.
const char* kDoc =
    R"({"n":12,"t":true,"o":{"b":1,"a":2},"s":"x","nul":null,"e":"","z":0,"f":1.5,)"
    R"("nested":{"inner":"deep"},"Name":"Cased","greek":"ΣΑΣ straße","arr":[1,"a"]})";

// Missing, null and empty members all count as empty. concat_ws drops them with their separator,
// so a, missing, b gives "a-b" and not "a--b". Zero is not empty, so coalesce passes over "e" and
// stops at "z" with "0". In the case rows the first Σ of ΣΑΣ lowers to σ and the last to ς, while
// ß grows to SS in upper case, so the mapping can't work letter by letter at a fixed length.
INSTANTIATE_TEST_SUITE_P(
    Cases, GenEval,
    ::testing::Values(
        EvalCase{"integer", field("n"), kDoc, "12"},
        EvalCase{"boolean", field("t"), kDoc, "true"},
        EvalCase{"object_sorted", field("o"), kDoc, R"({"a":2,"b":1})"},
        EvalCase{"array", field("arr"), kDoc, R"([1,"a"])"},
        EvalCase{"float", field("f"), kDoc, "1.5"},
        EvalCase{"string", field("s"), kDoc, "x"},
        EvalCase{"null", field("nul"), kDoc, ""},
        EvalCase{"nested_member_not_found", field("inner"), kDoc, ""},
        EvalCase{"dotted_name_is_not_a_path", field("nested.inner"), kDoc, ""},
        EvalCase{"case_differs", field("name"), kDoc, ""},
        EvalCase{"concat_ws_skips_missing", concat_ws("-", {lit("a"), field("missing"), lit("b")}),
                 kDoc, "a-b"},
        EvalCase{"concat_ws_all_empty", concat_ws("-", {field("missing"), field("nul"), field("e")}),
                 kDoc, ""},
        EvalCase{"concat_ws_empty_separator", concat_ws("", {lit("a"), lit("b")}), kDoc, "ab"},
        EvalCase{"concat_ws_no_parts", concat_ws("-", {}), kDoc, ""},
        EvalCase{"concat_skips_null", concat({lit("a"), field("nul"), lit("b")}), kDoc, "ab"},
        EvalCase{"coalesce_zero_is_not_empty", coalesce({field("e"), field("z")}), kDoc, "0"},
        EvalCase{"coalesce_all_empty", coalesce({field("e"), field("nul")}), kDoc, ""},
        EvalCase{"lower_final_sigma", lower(field("greek")), kDoc, "σας straße"},
        EvalCase{"upper_sharp_s", upper(field("greek")), kDoc, "ΣΑΣ STRASSE"},
        EvalCase{"nested_operations",
                 concat_ws(" ", {lower(field("Name")), upper(coalesce({field("e"), field("s")}))}),
                 kDoc, "cased X"}));

TEST(GenExprValue, CopiesAreDeep) {
  GenExpr a = lower(concat({field("x")}));
  GenExpr b = a;
  // The change goes through the Lower operand into the inner Concat of b. If copies shared that
  // child, a would change too: the two would stay equal and a would also have two parts.
  std::get<gen::Concat>(std::get<gen::Lower>(b.kind).operand->kind).parts.push_back(lit("y"));
  EXPECT_FALSE(a == b);
  EXPECT_EQ(std::get<gen::Concat>(std::get<gen::Lower>(a.kind).operand->kind).parts.size(), 1u);
}

}  // namespace
