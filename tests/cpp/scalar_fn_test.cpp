// Scalar functions of select items: dispatch by name, the text functions
// with their edge cases, JSON_ARRAY_LENGTH, UUIDs, and null for misuse.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "scalar/scalar_fn.h"
#include "common/unicode.h"
#include "scalar/uuid.h"

using namespace quendal;

namespace {

json::Value call(std::string_view name, std::vector<json::Value> args) { return eval_scalar_fn(name, args); }

struct FnCase {
  const char* name;
  const char* args;    // JSON array of the argument values
  const char* result;  // JSON text of the result
};

class ScalarFunction : public ::testing::TestWithParam<FnCase> {};

TEST_P(ScalarFunction, GivesItsValue) {
  const FnCase& c = GetParam();
  auto args = json::parse(c.args);
  ASSERT_TRUE(args.ok()) << c.args;
  EXPECT_EQ(json::to_string(eval_scalar_fn(c.name, args->as_array())), c.result) << c.name << c.args;
}

INSTANTIATE_TEST_SUITE_P(
    Text, ScalarFunction,
    ::testing::Values(
        // Names in any case; misspelt or unknown names give null.
        FnCase{"length", R"(["héllo"])", "5"}, FnCase{"Length", R"(["héllo"])", "5"},
        FnCase{"LEN", R"(["ab"])", "2"}, FnCase{"LENGHT", R"(["ab"])", "null"},
        FnCase{"NOPE", R"([])", "null"}, FnCase{"LENGTH", R"([])", "null"},
        FnCase{"LENGTH", R"([7])", "null"}, FnCase{"LENGTH", R"([[1,2]])", "null"},
        FnCase{"LENGTH", R"([""])", "0"}, FnCase{"LENGTH", R"(["😀a"])", "2"},
        // SUBSTRING: 1-based start, 0 counts as 1, the text may end first.
        FnCase{"SUBSTRING", R"(["hello", 0, 2])", R"("he")"},
        FnCase{"SUBSTRING", R"(["hello", 2, 3])", R"("ell")"},
        FnCase{"SUBSTRING", R"(["hello", 4, 10])", R"("lo")"},
        FnCase{"SUBSTRING", R"(["hello", 9, 2])", R"("")"},
        FnCase{"SUBSTRING", R"(["hello", 2, 0])", R"("")"},
        FnCase{"SUBSTRING", R"(["hello", -2, 2])", R"("he")"},
        FnCase{"SUBSTRING", R"(["hello", 2.5, 2])", R"("he")"},
        FnCase{"SUBSTRING", R"(["hello", 2.0, 2.0])", R"("el")"},
        FnCase{"SUBSTRING", R"(["héllo", 2, 2])", R"("él")"},
        FnCase{"SUBSTRING", R"(["hello", "2_3"])", R"("ell")"},
        FnCase{"SUBSTRING", R"(["hello", "0_2"])", R"("he")"},
        FnCase{"SUBSTRING", R"(["hello", 18446744073709551615, 18446744073709551615])", R"("")"},
        FnCase{"SUBSTRING", R"(["hello", "18446744073709551615_18446744073709551615"])", R"("")"},
        FnCase{"SUBSTRING", R"(["hello", "18446744073709551616_1"])", "null"},
        FnCase{"SUBSTRING", R"(["hello", "2-3"])", "null"},
        FnCase{"SUBSTRING", R"(["hello", "2_"])", "null"},
        FnCase{"SUBSTRING", R"(["hello", "_3"])", "null"},
        FnCase{"SUBSTRING", R"(["hello", 2])", "null"},
        FnCase{"SUBSTRING", R"(["hello", "2", 3])", "null"},
        FnCase{"SUBSTRING", R"([5, 1, 2])", "null"},
        FnCase{"SUBSTRING", R"(["hello"])", "null"},
        // REPLACE: left to right without overlap; an empty search text
        // matches at every character boundary.
        FnCase{"REPLACE", R"(["aaa", "aa", "b"])", R"("ba")"},
        FnCase{"REPLACE", R"(["ab", "", "-"])", R"("-a-b-")"},
        FnCase{"REPLACE", R"(["é", "", "-"])", R"("-é-")"},
        FnCase{"REPLACE", R"(["", "", "-"])", R"("-")"},
        FnCase{"REPLACE", R"(["T", "T", "x__y"])", R"("x__y")"},
        FnCase{"REPLACE", R"(["abc", "z", "y"])", R"("abc")"},
        FnCase{"REPLACE", R"(["abc", "b"])", "null"},
        FnCase{"REPLACE", R"(["abc", "b", 1])", "null"},
        // CONCAT joins the texts and skips everything else.
        FnCase{"CONCAT", R"(["a", "b", 1])", R"("ab")"},
        FnCase{"CONCAT", R"([1, 2, null, true, [1], {}])", R"("")"},
        FnCase{"CONCAT", R"([])", R"("")"},
        // Trimming removes Unicode white space, inner white space stays.
        FnCase{"TRIM", R"(["  x y  "])", R"("x y")"},
        FnCase{"LTRIM", R"(["  x y  "])", R"("x y  ")"},
        FnCase{"RTRIM", R"(["  x y  "])", R"("  x y")"},
        FnCase{"TRIM", "[\"\\u3000\\u00a0\\t x\\n\\u2029\"]", R"("x")"},
        FnCase{"TRIM", R"(["   "])", R"("")"},
        // Full case mappings: one character may become several.
        FnCase{"LOWER", R"(["ÀB"])", R"("àb")"}, FnCase{"UPPER", R"(["ß"])", R"("SS")"},
        FnCase{"LOWER", R"(["ΟΔΟΣ"])", R"("οδος")"}, FnCase{"UPPER", R"(["abc"])", R"("ABC")"},
        FnCase{"UPPER", R"([null])", "null"}, FnCase{"LOWER", R"([1])", "null"},
        // JSON_ARRAY_LENGTH counts arrays only, never a text spelling one.
        FnCase{"JSON_ARRAY_LENGTH", R"([[1,2,3]])", "3"},
        FnCase{"JSON_ARRAY_LENGTH", R"(["[1,2,3]"])", "null"},
        FnCase{"JSON_ARRAY_LENGTH", R"([[]])", "0"},
        // UUIDV5 needs two texts.
        FnCase{"UUIDV5", R"(["", "python.org"])", R"("886313e1-3b8a-5372-9b90-0c9aee199e5d")"},
        FnCase{"UUIDV5", R"(["", 5])", "null"}, FnCase{"UUIDV5", R"([""])", "null"}));

TEST(ScalarFunction, ReplaceThatWouldOutgrowTheLimitGivesNull) {
  // An empty search text puts the replacement at every boundary: 2^20
  // characters times a 2^11-byte replacement is past the limit.
  std::string text(1 << 20, 'a');
  std::string replacement(1 << 11, 'b');
  EXPECT_FALSE(replace_text(text, "", replacement).has_value());
  EXPECT_FALSE(replace_text(text, "a", replacement).has_value());
  EXPECT_EQ(replace_text(text, "", "").value(), text);
}

TEST(ScalarFunction, NamesAreMatchedUnderTheFullUpperCaseMapping) {
  // The long s upper-cases to S, so "ſum" names no function but reads as
  // SUM wherever names are upper-cased; ß grows to SS.
  EXPECT_EQ(unicode::to_upper("\xC5\xBFum"), "SUM");
  EXPECT_EQ(unicode::to_upper("straße_x"), "STRASSE_X");
  EXPECT_EQ(call("\xC5\xBFubstring", {json::Value("hello"), json::Value("2_3")}), json::Value("ell"));
}

TEST(ScalarFunction, CharacterCountingStopsAtTheEndOfIllFormedText) {
  // A truncated three-byte sequence at the end, a lone trail byte, an
  // overlong form: each counts as characters and nothing past the end is read.
  for (std::string_view s : {std::string_view("a\xe2\x82", 3), std::string_view("\x80", 1),
                             std::string_view("\xc0\xaf", 2), std::string_view("\xf4", 1)}) {
    std::string text(s);  // exact-size heap copy for the address sanitizer
    uint64_t n = unicode::count_chars(text);
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, text.size());
    EXPECT_EQ(unicode::skip_chars(text, 0, 1000), text.size());
    EXPECT_LE(substring_chars(text, 2, 5).size(), text.size());
    EXPECT_EQ(unicode::trim(text), text);
  }
}

TEST(Uuid, VersionFourTextsHaveTheirShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    json::Value v = call("uuidv4", {});
    ASSERT_TRUE(v.is_string());
    const std::string& t = v.as_string();
    ASSERT_EQ(t.size(), 36u);
    EXPECT_EQ(t[14], '4');
    EXPECT_NE(std::string_view("89ab").find(t[19]), std::string_view::npos) << t;
    for (size_t k : {8, 13, 18, 23}) EXPECT_EQ(t[k], '-');
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, VersionFiveReadsEveryNamespaceForm) {
  const char* expected = "886313e1-3b8a-5372-9b90-0c9aee199e5d";
  for (const char* ns : {"6ba7b8109dad11d180b400c04fd430c8", "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                         "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                         "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                         // Not UUIDs: the DNS namespace stands in.
                         "", "not a uuid", "6ba7b810-9dad-11d1-80b4-00c04fd430cg",
                         "6ba7b810x9dad-11d1-80b4-00c04fd430c8", "URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8"})
    EXPECT_EQ(uuid5_text(ns, "python.org"), expected) << ns;
  // A different namespace gives a different identifier.
  EXPECT_NE(uuid5_text("6ba7b811-9dad-11d1-80b4-00c04fd430c8", "python.org"), expected);
}

}  // namespace
