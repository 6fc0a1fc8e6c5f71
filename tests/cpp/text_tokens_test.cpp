// The tokenizer of the search and BM25 indexes, and the portable Roaring
// checker that guards every bitmap read from a file.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "common/ordinal_set.h"
#include "common/roaring_format.h"
#include "common/tokenizer.h"

using namespace quendal;

namespace {

struct TokenCase {
  const char* text;
  std::vector<std::string> tokens;
};

class Tokenizer : public ::testing::TestWithParam<TokenCase> {};

TEST_P(Tokenizer, SplitsIntoLowerCaseRunsOfThreeBytes) {
  EXPECT_EQ(split_search_tokens(GetParam().text), GetParam().tokens) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Tokenizer,
    ::testing::Values(TokenCase{"Hello, WORLD! a1 \xc3\xa9t", {"hello", "world", "\xc3\xa9t"}},
                      TokenCase{"foo_bar-baz", {"foo", "bar", "baz"}},
                      // Capital sigma at a word's end lower-cases to the final sigma.
                      TokenCase{"\xce\x9f\xce\x94\xce\x9f\xce\xa3", {"\xce\xbf\xce\xb4\xce\xbf\xcf\x82"}},
                      // A combining accent is no letter: the word splits there.
                      TokenCase{"cafe\xcc\x81", {"cafe"}},
                      // One CJK ideograph is three bytes; one accented letter is two.
                      TokenCase{"\xe6\xbc\xa2 \xc3\xa9", {"\xe6\xbc\xa2"}},
                      TokenCase{"a an of", {}}, TokenCase{"red red car", {"red", "red", "car"}},
                      // Number categories: a superscript two (No) joins the run.
                      TokenCase{"x\xc2\xb2y", {"x\xc2\xb2y"}}));

TEST(Tokenizer, DistinctTermsInFirstOrder) {
  EXPECT_EQ(tokenize_search_text("Hello, hello HELLO world"),
            (std::vector<std::string>{"hello", "world"}));
}

// Portable bitmaps written by hand: one array container, one bitmap
// container, one run container.
std::string u16s(std::initializer_list<uint16_t> values) {
  std::string out;
  for (uint16_t v : values) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  }
  return out;
}

std::string array_bitmap(std::initializer_list<uint16_t> values) {
  // cookie 12346, one container, key 0, cardinality - 1, offset 16.
  return u16s({12346, 0, 1, 0, 0, static_cast<uint16_t>(values.size() - 1), 16, 0}) + u16s(values);
}

std::string run_bitmap(std::initializer_list<uint16_t> runs, uint16_t card) {
  // cookie 12347 with one container, run flag set, key 0, cardinality - 1.
  std::string out = u16s({12347, 0});
  out.push_back('\x01');
  out += u16s({0, static_cast<uint16_t>(card - 1), static_cast<uint16_t>(runs.size() / 2)});
  return out + u16s(runs);
}

std::string dense_bitmap(uint32_t card, uint32_t ones) {
  std::string out = u16s({12346, 0, 1, 0, 0, static_cast<uint16_t>(card - 1), 16, 0});
  std::string words(8192, '\0');
  for (uint32_t i = 0; i < ones; ++i) words[i / 8] |= static_cast<char>(1 << (i % 8));
  return out + words;
}

struct BitmapCase {
  const char* name;
  std::string bytes;
  bool sound;
};

class RoaringCheck : public ::testing::TestWithParam<BitmapCase> {};

TEST_P(RoaringCheck, AcceptsSoundAndRefusesDamaged) {
  const BitmapCase& c = GetParam();
  EXPECT_EQ(roaring_format::check_portable(c.bytes).has_value(), c.sound) << c.name;
  EXPECT_EQ(OrdinalSet::decode(c.bytes).has_value(), c.sound) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Bitmaps, RoaringCheck,
    ::testing::Values(BitmapCase{"array", array_bitmap({1, 5, 9}), true},
                      BitmapCase{"bitmap", dense_bitmap(5000, 5000), true},
                      BitmapCase{"runs", run_bitmap({1, 2, 10, 0}, 4), true},
                      BitmapCase{"unsorted array", array_bitmap({5, 1, 9}), false},
                      BitmapCase{"repeated array value", array_bitmap({1, 1, 9}), false},
                      BitmapCase{"wrong popcount", dense_bitmap(5000, 4999), false},
                      BitmapCase{"overlapping runs", run_bitmap({1, 5, 3, 0}, 7), false},
                      BitmapCase{"run past 16 bits", run_bitmap({65535, 1}, 2), false},
                      BitmapCase{"run cardinality", run_bitmap({1, 2}, 4), false},
                      BitmapCase{"truncated", array_bitmap({1, 5, 9}).substr(0, 20), false},
                      BitmapCase{"count beyond length", u16s({12346, 0, 0xFFFF, 0}), false},
                      BitmapCase{"bad cookie", u16s({12345, 0, 0, 0}), false},
                      BitmapCase{"empty", u16s({12346, 0, 0, 0}), true}));

TEST(OrdinalSet, WritesNoRunContainers) {
  std::vector<uint32_t> dense;
  for (uint32_t i = 0; i < 70000; ++i) dense.push_back(i);
  OrdinalSet s = OrdinalSet::of_sorted(dense);
  std::string bytes = s.serialize();
  uint32_t cookie;
  std::memcpy(&cookie, bytes.data(), 4);
  EXPECT_EQ(cookie, roaring_format::kCookieNoRuns);
  auto back = OrdinalSet::decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == s);
  // Decoding a run-compressed set written elsewhere and writing it again
  // drops the runs.
  auto runs = OrdinalSet::decode(run_bitmap({1, 2, 10, 0}, 4));
  ASSERT_TRUE(runs);
  std::memcpy(&cookie, runs->serialize().data(), 4);
  EXPECT_EQ(cookie, roaring_format::kCookieNoRuns);
  EXPECT_EQ(runs->values(), (std::vector<uint32_t>{1, 2, 3, 10}));
  // Runs that end at the last value of their block, alone or with others,
  // written out again (the library's own run conversion fails on them).
  const std::pair<std::string, uint64_t> edges[] = {{run_bitmap({65535, 0}, 1), 1},
                                                     {run_bitmap({7, 0, 65500, 35}, 37), 37}};
  for (const auto& [bytes, card] : edges) {
    auto edge = OrdinalSet::decode(bytes);
    ASSERT_TRUE(edge);
    auto again = OrdinalSet::decode(edge->serialize());
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again == *edge);
    EXPECT_EQ(again->size(), card);
    EXPECT_TRUE(again->contains(65535));
  }
}

}  // namespace
