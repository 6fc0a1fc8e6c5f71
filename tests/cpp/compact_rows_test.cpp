// The fast readers of stored object texts against the parse-and-write
// answer they stand in for: the compact writer of whole rows (alone and
// reused over texts of changing names), the member
// extents (with and without the early stop of distinct names) and the
// word-at-a-time string skip, over awkward texts and strings whose quotes
// and backslashes fall at every position of a word.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "storage/json_surgery.h"

using namespace quendal;

namespace {

// The answer the fast paths must give: the text parsed and written.
std::string written(std::string_view text) { return json::to_string(*json::parse(text)); }

class CompactObject : public ::testing::TestWithParam<const char*> {};

TEST_P(CompactObject, WritesWhatParsingAndWritingGives) {
  const std::string text = GetParam();
  CompactObjectWriter writer;
  std::string out = "prefix:";
  if (writer.append(text, out)) {
    EXPECT_EQ(out, "prefix:" + written(text)) << text;
  } else {
    EXPECT_EQ(out, "prefix:") << "a refusal leaves the output as it was";
    // Only a name with escapes is refused among valid objects.
    EXPECT_NE(text.find("\\u0061\":"), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    AwkwardTexts, CompactObject,
    ::testing::Values(
        R"({})", R"( { } )", R"({"b":1,"a":2})", R"({"a":1,"a":2})", R"({"a":1,"b":[1,2],"a":{"y":1,"x":2}})",
        R"({"n":1.50,"m":1e2,"z":-0,"e":1E-2,"big":12345678901234567890,"neg":-12,"zero":0})",
        R"({"s":"caf\u00e9 \ud83d\ude00","t":"t\tab\u0020x","q":"a\"b\\c","raw":"caf)" "\xc3\xa9" R"("})",
        R"({"deep":{"a":[{"b":{"c":[1,[2,{"d":"e}"}]]}}]},"o":{"b":1,"a":2},"p":{"a":1,"a":2}})",
        R"( { "a" : [ 1 , 2 ] , "b" : { "c" : null } , "t" : true , "f" : false } )",
        R"({"\u0061":6,"b":1})", R"({"long":"0123456789abcdef0123456789abcdef\"0123"})",
        R"({"arr":[],"obj":{},"nested":[[],[{}],[[1]]],"num":[1.0,-0,0.5e1]})",
        // Already in written form, and nearly so: names ascending but a
        // value, a nested name order or a space differs.
        R"({"_id":"c/a","a":1,"b":[1,"x"],"c":{"x":null,"y":true}})", R"({"a":1.50,"b":2})",
        R"({"a":1,"b":{"y":1,"x":2}})", R"({"a":1, "b":2})", R"({"a":1,"b":2} )", R"({"a":1,"a":1})",
        // More members than the insertion sort takes, with repeated names.
        R"({"m":1,"l":2,"k":3,"j":4,"i":5,"h":6,"g":7,"f":8,"e":9,"d":10,"c":11,"b":12,"a":13,)"
        R"("z":1,"y":2,"x":3,"w":4,"v":5,"u":6,"t":7,"s":8,"r":9,"q":10,"p":11,"o":12,"n":13,"a":14,"m":0})"));

// One writer over texts whose names change from one to the next in ways a
// reused member order could miss: one name differs, the same names come in
// another order, names split differently over the same bytes, a name
// repeats; between them texts that take the general way.
TEST(CompactObject, OneWriterFollowsEveryChangeOfNames) {
  std::vector<std::string> texts = {
      R"({"b":1,"a":2})", R"({"b":3,"a":[4,"x"]})", R"({"b":3,"c":4})", R"({"a":1,"b":2})",
      R"({"a":1,"a":2})", R"({"a":1,"b":2,"a":3})", R"({"a":1,"bb":2})", R"({"ab":1,"b":2})",
      R"({"b":1,"a":2.50})", R"({"b":1,"a":2})", R"({"b":1, "a":2})", R"({})", R"({"a":{"y":1,"x":2}})",
      R"({"a":{"x":1,"y":2}})", R"({"_id":"c/1","name":"caf)" "\xc3\xa9" R"(","age":-12,"tags":[],"z":{}})",
      R"({"_id":"c/2","name":"x\u00e9","age":0,"tags":[true],"z":{"a":null}})",
  };
  for (int pass = 0; pass < 2; ++pass) {
    CompactObjectWriter writer;
    for (const std::string& text : texts) {
      std::string out;
      ASSERT_TRUE(writer.append(text, out)) << text;
      EXPECT_EQ(out, written(text)) << text;
    }
    std::reverse(texts.begin(), texts.end());
  }
}

// Strings with a byte past 0x7f, an escape or a quote at each offset of a
// word, read from a block of exactly their size.
TEST(CompactObject, StringsAreCheckedAtEveryOffset) {
  CompactObjectWriter writer;
  for (size_t pad = 0; pad < 20; ++pad) {
    for (const char* inner : {"\xc3\xa9", "\\n", "\\\"", "\\u00e9", ""}) {
      const std::string text = "{\"s\":\"" + std::string(pad, 'x') + inner + "y\",\"a\":" + std::to_string(pad) + "}";
      std::unique_ptr<char[]> exact(new char[text.size()]);
      std::copy(text.begin(), text.end(), exact.get());
      std::string out;
      ASSERT_TRUE(writer.append(std::string_view(exact.get(), text.size()), out)) << text;
      EXPECT_EQ(out, written(text)) << text;
    }
  }
}

TEST(MemberExtents, EarlyStopAgreesWithTheFullWalkOnDistinctNames) {
  const std::string text = R"({"_collection":"c","name":"a \"q\" \\","age":85,"tags":["x","}"],"z":{"age":1}})";
  const std::vector<std::string_view> names = {"age", "name", "missing", "tags"};
  std::vector<std::string_view> full(names.size()), early(names.size());
  ASSERT_TRUE(json_member_extents(text, names, full, false));
  ASSERT_TRUE(json_member_extents(text, names, early, true));
  EXPECT_EQ(full, early);
  EXPECT_EQ(full[0], "85");
  EXPECT_EQ(full[1], R"("a \"q\" \\")");
  EXPECT_TRUE(full[2].empty());
  EXPECT_EQ(full[3], R"(["x","}"])");
  // Without the distinct mark, a repeated name answers its last value.
  const std::string repeated = R"({"age":1,"age":2})";
  std::vector<std::string_view> one(1);
  ASSERT_TRUE(json_member_extents(repeated, std::vector<std::string_view>{"age"}, one, false));
  EXPECT_EQ(one[0], "2");
}

// Strings whose quote or backslash falls at each offset of a word, read
// from a block of exactly their size so a read past the end is caught.
TEST(MemberExtents, StringSkipFindsEveryQuoteAndEscapePosition) {
  for (size_t pad = 0; pad < 20; ++pad) {
    for (const char* tail : {"\\\"", "\\\\", "\\n", ""}) {
      std::string value = "\"" + std::string(pad, 'x') + tail + "\"";
      std::string text = "{\"s\":" + value + ",\"n\":" + std::to_string(pad) + "}";
      std::unique_ptr<char[]> exact(new char[text.size()]);
      std::copy(text.begin(), text.end(), exact.get());
      std::string_view view(exact.get(), text.size());
      std::vector<std::string_view> out(2);
      ASSERT_TRUE(json_member_extents(view, std::vector<std::string_view>{"s", "n"}, out, false)) << text;
      EXPECT_EQ(out[0], value);
      EXPECT_EQ(out[1], std::to_string(pad));
      // A text cut inside the string has no defined members.
      std::string_view cut = view.substr(0, 6 + pad);
      EXPECT_FALSE(json_member_extents(cut, std::vector<std::string_view>{"s", "n"}, out, false)) << cut;
    }
  }
}

}  // namespace
