// JSON values, reading and writing: the float layout, escapes, number
// kinds, error texts with their positions, the nesting bound, and the
// streaming reader that must agree with the in-memory one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/hash.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

using namespace quendal;

namespace {

struct FloatCase {
  double value;
  const char* text;
};

class FloatWriting : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatWriting, WritesShortestFormInPlainOrScientificLayout) {
  EXPECT_EQ(json::f64_text(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Doubles, FloatWriting,
    ::testing::Values(FloatCase{0.0, "0.0"}, FloatCase{-0.0, "-0.0"}, FloatCase{1.0, "1.0"},
                      FloatCase{1500.0, "1500.0"}, FloatCase{12.5, "12.5"}, FloatCase{0.00125, "0.00125"},
                      FloatCase{1e16, "1e+16"}, FloatCase{1e15, "1000000000000000.0"},
                      FloatCase{2.5e-7, "2.5e-7"}, FloatCase{1e-7, "1e-7"}, FloatCase{1e-5, "0.00001"},
                      FloatCase{1e-6, "1e-6"}, FloatCase{123456789012345680.0, "1.2345678901234568e+17"},
                      FloatCase{5e-324, "5e-324"},
                      FloatCase{1.7976931348623157e308, "1.7976931348623157e+308"},
                      FloatCase{-3.25, "-3.25"}, FloatCase{0.1, "0.1"},
                      FloatCase{std::numeric_limits<double>::infinity(), "null"},
                      FloatCase{std::nan(""), "null"}));

TEST(FloatWriting, SinglePrecisionUsesItsOwnDigitsAndRange) {
  EXPECT_EQ(json::f32_text(0.1f), "0.1");
  EXPECT_EQ(json::f32_text(1e12f), "1000000000000.0");
  EXPECT_EQ(json::f32_text(1e13f), "1e+13");
  EXPECT_EQ(json::f32_text(1e-6f), "0.000001");
  EXPECT_EQ(json::f32_text(1e-7f), "1e-7");
  EXPECT_EQ(json::f32_text(-0.0f), "-0.0");
}

struct RoundTrip {
  const char* in;
  const char* out;
};

class ReadWrite : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(ReadWrite, ReadsAndWritesCompactSortedText) {
  auto v = json::parse(GetParam().in);
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_EQ(json::to_string(*v), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ReadWrite,
    ::testing::Values(
        RoundTrip{" {\"b\": 1, \"a\": [true, false, null], \"c\": {\"z\":1,\"y\":2}} ",
                  "{\"a\":[true,false,null],\"b\":1,\"c\":{\"y\":2,\"z\":1}}"},
        RoundTrip{"[1, 1.0, -0, -0.0, 1e2, 18446744073709551615, -9223372036854775808]",
                  "[1,1.0,0,-0.0,100.0,18446744073709551615,-9223372036854775808]"},
        RoundTrip{"18446744073709551616", "1.8446744073709552e+19"},
        RoundTrip{"-9223372036854775809", "-9.223372036854776e+18"},
        RoundTrip{"1e-400", "0.0"},
        RoundTrip{"\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\\u0001\\u00e9\\ud83d\\ude00\x7f\"",
                  "\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0001\xc3\xa9\xf0\x9f\x98\x80\x7f\""},
        RoundTrip{"{\"k\":1,\"k\":2}", "{\"k\":2}"},
        RoundTrip{"[]", "[]"}, RoundTrip{"{}", "{}"}));

struct BadText {
  const char* in;
  const char* error;
};

class ReadErrors : public ::testing::TestWithParam<BadText> {};

TEST_P(ReadErrors, ReportsTheProblemAndThePosition) {
  auto v = json::parse(GetParam().in);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ReadErrors,
    ::testing::Values(
        BadText{"{bad", "key must be a string at line 1 column 2"},
        BadText{"{\"a\":1,\n\"b\" 2}", "expected `:` at line 2 column 5"},
        BadText{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        BadText{"[1,]", "trailing comma at line 1 column 4"},
        BadText{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        BadText{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        BadText{"[1", "EOF while parsing a list at line 1 column 2"},
        BadText{"\"abc", "EOF while parsing a string at line 1 column 4"},
        BadText{"", "EOF while parsing a value at line 1 column 0"},
        BadText{"tru", "EOF while parsing a value at line 1 column 3"},
        BadText{"trux", "expected ident at line 1 column 4"},
        BadText{"01", "invalid number at line 1 column 2"},
        BadText{"1.", "EOF while parsing a value at line 1 column 2"},
        BadText{"-x", "invalid number at line 1 column 2"},
        BadText{"1e999", "number out of range at line 1 column 5"},
        BadText{"[1] x", "trailing characters at line 1 column 5"},
        BadText{"\"\\x\"", "invalid escape at line 1 column 3"},
        BadText{"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        BadText{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        BadText{"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        BadText{"@", "expected value at line 1 column 1"}));

TEST(ReadErrors, NestingIsBoundedWithoutExhaustingTheStack) {
  std::string deep(100000, '[');
  auto v = json::parse(deep);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message, "recursion limit exceeded at line 1 column 128");

  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(json::parse(ok).ok());
  std::string too_deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_FALSE(json::parse(too_deep).ok());
}

TEST(Values, NumbersKeepTheirKindAndCompareStructurally) {
  EXPECT_NE(json::Value(1), json::Value(1.0));
  EXPECT_EQ(json::Value(1), json::Value(1u));
  EXPECT_EQ(json::Value(-1).kind(), json::Kind::Int);
  EXPECT_EQ(*json::Value(1).as_f64(), 1.0);
  EXPECT_FALSE(json::Value(-1).as_u64().has_value());
  EXPECT_FALSE(json::Value(18446744073709551615ull).as_i64().has_value());
  EXPECT_EQ(json::unexpected_text(json::Value(1.5)), "floating point `1.5`");
  EXPECT_EQ(json::unexpected_text(json::Value("x")), "string \"x\"");
  EXPECT_EQ(json::unexpected_text(json::Value(true)), "boolean `true`");
}

TEST(Hashing, MatchesPublishedVectors) {
  EXPECT_EQ(seahash("to be or not to be"), 1988685042348123509ull);
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32(""), 0u);
}

}  // namespace

namespace {

TEST(Values, ObjectsStaySortedThroughEveryKindOfInsert) {
  json::Object o;
  o["m"] = 1;
  o.insert_or_assign("b", json::Value(2));
  o.emplace("z", json::Value(3));
  EXPECT_FALSE(o.emplace("b", json::Value(9)).second);
  o.insert({"a", json::Value(0)});
  EXPECT_EQ(json::to_string(json::Value(o)), "{\"a\":0,\"b\":2,\"m\":1,\"z\":3}");
  EXPECT_EQ(o.erase("m"), 1u);
  EXPECT_EQ(o.erase("m"), 0u);
  EXPECT_EQ(json::to_string(json::Value(o)), "{\"a\":0,\"b\":2,\"z\":3}");
  EXPECT_TRUE(o.contains("z"));
  EXPECT_EQ(o.find("q"), o.end());
}

}  // namespace

namespace {

// Skipping a value checks exactly what reading it checks.
class SkipAgreesWithRead : public ::testing::TestWithParam<const char*> {};

TEST_P(SkipAgreesWithRead, SameVerdictAndMessage) {
  std::string_view text = GetParam();
  json::Reader reader(text);
  Status skipped = reader.skip_value();
  if (skipped.ok()) skipped = reader.finish();
  auto read = json::parse(text);
  ASSERT_EQ(skipped.ok(), read.ok()) << text;
  if (!read.ok()) {
    EXPECT_EQ(skipped.error().message, read.error().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SkipAgreesWithRead,
    ::testing::Values("{\"a\":[1,-2.5,1e3,true,false,null,\"x\\n\"]}", "tru", "trux", "nul", "01", "-",
                      "1.", "1e", "1e999", "-1e-999", "[1,]", "{\"a\" 1}", "\"\\q\"", "\"\xc3\"",
                      "123456789012345678901234567890", "[[[]]] x", "  null  ", "-0.0e+0"));

}  // namespace

namespace {

// Gives its text a few bytes at a time, so that every token of a test text
// meets the end of a streaming window somewhere.
class ChunkedSource : public json::Source {
 public:
  ChunkedSource(std::string_view text, size_t chunk) : text_(text), chunk_(chunk) {}
  Result<size_t> read(char* into, size_t size) override {
    size_t n = std::min({size, chunk_, text_.size() - pos_});
    std::memcpy(into, text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view text_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Reads `text` whole from a stream with the given buffer and chunk sizes.
Result<json::Value> parse_streamed(std::string_view text, size_t buffer, size_t chunk) {
  ChunkedSource source(text, chunk);
  json::Reader r(source, json::kDefaultMaxDepth, buffer);
  QD_ASSIGN_OR_RETURN(json::Value v, r.value());
  QD_TRY(r.finish());
  return v;
}

// A streaming reader gives what the in-memory reader gives: the same value,
// or the same error text at the same line and column, for every buffer size
// down to one byte (where every token crosses a window's end).
class StreamingAgreesWithMemory : public ::testing::TestWithParam<const char*> {};

TEST_P(StreamingAgreesWithMemory, SameValueOrSameError) {
  std::string_view text = GetParam();
  auto in_memory = json::parse(text);
  for (size_t buffer : {1, 2, 3, 5, 8, 64}) {
    for (size_t chunk : {1, 3, 1000}) {
      auto streamed = parse_streamed(text, buffer, chunk);
      ASSERT_EQ(streamed.ok(), in_memory.ok()) << text << " buffer " << buffer;
      if (in_memory.ok()) {
        EXPECT_EQ(json::to_string(*streamed), json::to_string(*in_memory)) << text;
      } else {
        EXPECT_EQ(streamed.error().message, in_memory.error().message) << text << " buffer " << buffer;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, StreamingAgreesWithMemory,
    ::testing::Values(
        "{\"name\":\"a longer string value\",\"n\":[1,-2.5e-3,18446744073709551615,true,false,null]}",
        "\n\n  {\"a\":\n [1,\n 2]}\n  ", "\"esc \\\" \\\\ \\n \\u00e9 \\ud83d\\ude00 tail\"",
        "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x82\xac\"", "123456789012345678901234567890.5e-7",
        "{\"a\":1,\n\"b\" 2}", "[1,\n2,]", "\"ab\ncd\"", "\"\\ud83d\\u0041\"", "\"\\ud83d",
        "\"\xe2\x82\"", "nul", "[true, fals]", "-", "1e999", "[1]\n x", "\n\n\"abc"));

TEST(StreamingReader, AFailingSourceEndsTheReadWithItsError) {
  struct FailingSource : json::Source {
    int calls = 0;
    Result<size_t> read(char* into, size_t) override {
      if (calls++ > 0) return Error{"disk on fire"};
      std::memcpy(into, "[1,", 3);
      return size_t{3};
    }
  } source;
  json::Reader r(source, json::kDefaultMaxDepth, 16);
  auto v = r.value();
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message, "disk on fire at line 1 column 3");
  EXPECT_TRUE(r.io_error().has_value());
}

// Unbounded skips: deep values are scanned with the same checks, and
// without the depth bound or recursion.
TEST(SkipUnbounded, ScansDeepValuesWithoutTheBound) {
  std::string deep = std::string(1000000, '[') + std::string(1000000, ']') + " 7";
  json::Reader bounded(deep);
  EXPECT_EQ(bounded.skip_value().error().message, "recursion limit exceeded at line 1 column 128");

  json::Reader r(deep);
  r.skip_unbounded();
  ASSERT_TRUE(r.skip_value().ok());
  EXPECT_EQ(*r.number(), json::Value(7));

  std::string broken = std::string(500000, '[') + "{\"a\" 1}";
  json::Reader b(broken);
  b.skip_unbounded();
  EXPECT_EQ(b.skip_value().error().message, "expected `:` at line 1 column 500006");
}

}  // namespace

namespace {

// Strings are passed eight bytes at a time; a special byte must stop the
// run wherever it falls in a word, and the text around it must come out
// whole.
struct SpecialByte {
  std::string_view bytes;     // what is placed in the string
  std::string_view decoded;   // the string's value, with the byte(s) decoded
  std::string_view error;     // or the error, with {col} for its column
};

class StringRuns : public ::testing::TestWithParam<SpecialByte> {};

TEST_P(StringRuns, EverySpecialByteIsFoundAtEveryPositionOfAWord) {
  const SpecialByte& c = GetParam();
  for (size_t before = 0; before <= 17; ++before) {
    const std::string head(before, 'a');
    const std::string text = "\"" + head + std::string(c.bytes) + "bbbbbbbbb\"";
    auto v = json::parse(text);
    if (c.error.empty()) {
      ASSERT_TRUE(v.ok()) << text;
      EXPECT_EQ(v->as_string(), head + std::string(c.decoded) + "bbbbbbbbb") << text;
    } else {
      ASSERT_FALSE(v.ok()) << text;
      std::string want(c.error);
      want.replace(want.find("{col}"), 5, std::to_string(before + 2));
      EXPECT_EQ(v.error().message, want) << before;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, StringRuns,
    ::testing::Values(SpecialByte{"\\n", "\n", ""}, SpecialByte{"\\\"", "\"", ""},
                      SpecialByte{"\xc3\xa9", "\xc3\xa9", ""}, SpecialByte{"\x7f", "\x7f", ""},
                      SpecialByte{" ", " ", ""},
                      SpecialByte{"\x01", "",
                                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                                  "column {col}"},
                      SpecialByte{"\x1f", "",
                                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                                  "column {col}"},
                      SpecialByte{"\xff", "", "invalid unicode code point at line 1 column {col}"}));

// A member name read as a view is the name read into a string, whether
// the view lies in the text (plain names) or in the scratch buffer
// (escapes, non-ASCII), and the errors after a name are the same.
TEST(MemberNameView, AgreesWithTheCopyingRead) {
  for (std::string_view text :
       {"{\"plain\":1}", "{\"\\u005fid\":1}", "{\"caf\xc3\xa9\":1}", "{\"\":1}", "{\"a\" 1}", "{\"a\"",
        "{\"long name past one word\":1}", "{\"a\\\"b\":1}"}) {
    json::Reader by_view(text), by_copy(text);
    by_view.bump();
    by_copy.bump();
    std::string scratch = "junk", copy;
    Result<std::string_view> view = by_view.member_name_view(scratch);
    Status copied = by_copy.member_name_into(copy);
    ASSERT_EQ(view.ok(), copied.ok()) << text;
    if (!copied.ok()) {
      EXPECT_EQ(view.error().message, copied.error().message) << text;
      continue;
    }
    EXPECT_EQ(*view, copy) << text;
    EXPECT_EQ(by_view.position(), by_copy.position()) << text;
  }
}

}  // namespace

namespace {

// is_plain_string passes ASCII a word at a time and the rest byte by byte:
// a byte that needs an escape is found at every position of a word, also
// after a non-ASCII byte, which itself is written as it is.
TEST(PlainStrings, EveryByteThatNeedsAnEscapeIsFoundAnywhere) {
  for (std::string_view special : {"\"", "\\", "\x01", "\x1f", "\n"}) {
    for (size_t before = 0; before <= 17; ++before) {
      for (std::string_view lead : {"", "\xc3\xa9"}) {
        const std::string head = std::string(lead) + std::string(before, 'a');
        EXPECT_FALSE(json::is_plain_string(head + std::string(special) + "bbbbbbbbb")) << before;
        EXPECT_TRUE(json::is_plain_string(head + "\x7f\xe2\x82\xac bbbbbbbbb")) << before;
      }
    }
  }
  EXPECT_TRUE(json::is_plain_string(""));
}

}  // namespace
