// Member splicing and extraction on raw JSON text: top-level members only,
// white space kept, and no read past the end of a cut-off text.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "common/json_reader.h"
#include "storage/json_surgery.h"

using namespace quendal;

namespace {

// The text in a heap block of exactly its size, so that a read past its
// end is caught by AddressSanitizer (a std::string may have slack).
class ExactText {
 public:
  explicit ExactText(std::string_view s) : data_(new char[s.size() ? s.size() : 1]), size_(s.size()) {
    std::memcpy(data_.get(), s.data(), s.size());
  }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_;
};

struct SpliceCase {
  const char* text;
  const char* name;
  const char* value;
  std::optional<std::string> expected;  // none: the text cannot be handled
};

void PrintTo(const SpliceCase& c, std::ostream* os) { *os << c.text << " [" << c.name << "]"; }

class Splice : public ::testing::TestWithParam<SpliceCase> {};

TEST_P(Splice, SetsOneTopLevelMember) {
  const SpliceCase& c = GetParam();
  ExactText text(c.text);
  EXPECT_EQ(json_splice_field(text.view(), c.name, c.value), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Splice,
    ::testing::Values(
        // Insertion before the closing brace, with the comma rule.
        SpliceCase{R"({"a":1})", "b", "2", R"({"a":1,"b":2})"},
        SpliceCase{"{}", "b", "2", R"({"b":2})"},
        SpliceCase{"{ }", "b", "2", R"({ "b":2})"},
        SpliceCase{"{\n}\n", "b", "2", "{\n\"b\":2}\n"},
        SpliceCase{"{}", "a_name_longer_than_the_text", "1", R"({"a_name_longer_than_the_text":1})"},
        // Replacement keeps the white space around the value.
        SpliceCase{R"({"a": 1 })", "a", "7", R"({"a": 7 })"},
        SpliceCase{R"({"p" : 1})", "p", "2", R"({"p" : 2})"},
        SpliceCase{"{\"p\"\t:\n\"old\",\"q\":1}", "p", "true", "{\"p\"\t:\ntrue,\"q\":1}"},
        // Brackets and quotes inside strings do not end values.
        SpliceCase{R"({"a":"x\"y","b":[1,{"c":"]"}]})", "b", "0", R"({"a":"x\"y","b":0})"},
        SpliceCase{R"({"a":"}"})", "b", "1", R"({"a":"}","b":1})"},
        SpliceCase{R"({"s":"\"k\":1","k":2})", "k", "5", R"({"s":"\"k\":1","k":5})"},
        // Nested members of the same name are never touched.
        SpliceCase{R"({"_key":"x","doc":{"_key":"y"}})", "_key", R"("z")",
                   R"({"_key":"z","doc":{"_key":"y"}})"},
        SpliceCase{R"({"doc":{"_key":"y"}})", "_key", R"("u1")", R"({"doc":{"_key":"y"},"_key":"u1"})"},
        SpliceCase{R"({"h":[{"t":5}],"t":1})", "t", "9", R"({"h":[{"t":5}],"t":9})"},
        SpliceCase{R"({"o":{"p":[1,{"k":[]}]},"l":[[{"k":1}]],"k":3,"z":null})", "k", "4",
                   R"({"o":{"p":[1,{"k":[]}]},"l":[[{"k":1}]],"k":4,"z":null})"},
        // The last of duplicate members wins.
        SpliceCase{R"({"a":1,"a":2})", "a", "9", R"({"a":1,"a":9})"},
        // Numbers, literals and strings as replaced values.
        SpliceCase{R"({"n":-12.5e3,"m":0})", "n", "1", R"({"n":1,"m":0})"},
        SpliceCase{R"({"f":false})", "f", "null", R"({"f":null})"},
        // Texts that cannot be walked: no closing brace, a value cut short
        // or malformed, a string that never ends, not an object at all.
        SpliceCase{R"({"a":tru})", "a", "1", std::nullopt},
        SpliceCase{R"({"a":tru})", "b", "1", std::nullopt},
        SpliceCase{R"({"a":1)", "b", "1", std::nullopt},
        SpliceCase{R"({"a":1)", "a", "2", std::nullopt},
        SpliceCase{R"({"a":"x)", "a", "2", std::nullopt},
        SpliceCase{R"({"a":"x\)", "b", "2", std::nullopt},
        SpliceCase{R"({"a":[1,2)", "b", "2", std::nullopt},
        SpliceCase{R"({"a":{"b":1})", "b", "2", std::nullopt},
        SpliceCase{R"({"a":{"s":"}})", "b", "2", std::nullopt},
        SpliceCase{R"({"a":)", "a", "2", std::nullopt},
        SpliceCase{R"({"a")", "a", "2", std::nullopt},
        SpliceCase{R"({"a)", "a", "2", std::nullopt},
        SpliceCase{R"({"a":nul)", "a", "2", std::nullopt},
        SpliceCase{R"({"a":fals)", "a", "2", std::nullopt},
        SpliceCase{"{", "a", "2", std::nullopt},
        SpliceCase{"", "a", "2", std::nullopt},
        SpliceCase{"[1]", "a", "2", std::nullopt},
        SpliceCase{R"({"a":@})", "b", "2", std::nullopt}));

TEST(SpliceMany, MatchesOneSpliceAfterAnother) {
  const FieldSplice splices[] = {{"u", "1"}, {"c", "2"}, {"i", "\"k\""}};
  for (std::string_view text : {R"({"x":1})", "{}", "{ }", R"({"c":0,"u":"old","x":[1]})",
                                R"({"i":{"u":1}, "n":2 } )"}) {
    std::optional<std::string> one_by_one = std::string(text);
    for (const FieldSplice& s : splices) one_by_one = json_splice_field(*one_by_one, s.name, s.value);
    EXPECT_EQ(json_splice_fields(text, splices), one_by_one) << text;
  }
}

TEST(FieldSpan, ParsesTheNamedTopLevelValues) {
  ExactText text(R"({"n":-12.5,"s":"q","t":true,"z":null,"doc":{"w":1},"a":[1,{"b":2}]})");
  const std::string_view names[] = {"n", "s", "t", "z", "w", "a", "n"};
  json::Object got = json_field_span(text.view(), names);
  json::Object want{{"n", json::Value(-12.5)},
                    {"s", json::Value("q")},
                    {"t", json::Value(true)},
                    {"z", json::Value(nullptr)},
                    {"a", json::Value(json::Array{json::Value(1), json::Value(json::Object{{"b", json::Value(2)}})})}};
  EXPECT_EQ(got, want);
}

TEST(FieldSpan, LeavesOutValuesThatDoNotParseOrEndEarly) {
  const std::string_view names[] = {"a", "b"};
  for (std::string_view text : {R"({"a":-,"b":1e})", R"({"a":[1,}],"b":"x)", R"({"a":"x\)"}) {
    ExactText exact(text);
    EXPECT_TRUE(json_field_span(exact.view(), names).empty()) << text;
  }
}

// Integers of 18 digits take the direct path; longer ones, and numbers
// with an exponent, go through the reader: the same value either way, and
// no overflow on the way (the sanitizer build reports one).
TEST(FieldSpan, ReadsNumbersPastTheDirectPathLikeTheReader) {
  const std::string_view names[] = {"a"};
  for (std::string_view number : {"999999999999999999", "-999999999999999999", "9999999999999999999",
                                  "-9999999999999999999", "9223372036854775807", "-9223372036854775808",
                                  "18446744073709551615", "9E-9999999999999999"}) {
    std::string text = "{\"a\":" + std::string(number) + "}";
    json::Object got = json_field_span(text, names);
    Result<json::Value> whole = json::parse(text);
    ASSERT_TRUE(whole.ok()) << number;
    ASSERT_EQ(got.size(), 1u) << number;
    EXPECT_EQ(got.begin()->second, *whole->find("a")) << number;
  }
}

}  // namespace
