// The trigram index: trigrams of values and of LIKE patterns, candidates
// that never miss a match, and gin.bin.
#include <gtest/gtest.h>

#include "text_index/gin_file.h"
#include "text_index/gin_index.h"
#include "text_index/like_match.h"

using namespace quendal;

namespace {

using Strings = std::vector<std::string>;

TEST(Trigrams, OfValues) {
  // The value is lowered and padded with one space at each end: "Cat" becomes " cat " and gives
  // three trigrams. Repeats are kept, as "aaaa" shows. A value under three characters gives none,
  // although its padded form would be long enough.
  EXPECT_EQ(trigrams("Cat"), (Strings{" ca", "cat", "at "}));
  EXPECT_EQ(trigrams("aaaa"), (Strings{" aa", "aaa", "aaa", "aa "}));
  EXPECT_EQ(trigrams("ab"), Strings{});
  EXPECT_EQ(trigrams("\xc3\x89" "a"), Strings{});  // two characters, three bytes
  EXPECT_EQ(trigrams("ABC"), trigrams("abc"));
  EXPECT_EQ(trigram_key(""), 2166136261u);
  // trigram_keys must agree with hashing the trigrams one at a time, including their order and
  // repeats.
  for (const char* text : {"Cat", "aaaa", "ab", "", "\xc3\x89" "a", "ΟΔΟΣ x", "hello world"}) {
    std::vector<uint32_t> keys;
    for (const std::string& g : trigrams(text)) keys.push_back(trigram_key(g));
    EXPECT_EQ(trigram_keys(text), keys) << text;
  }
}

// Patterns are cut at % and their pieces are not padded, since a piece may match in the middle of
// a value. Each piece needs three characters of its own, so "%ab%cd%" gives none. An underscore
// within a piece stays in the trigrams, while the leading one of "_abc" appears in none.
TEST(Trigrams, OfPatterns) {
  EXPECT_EQ(like_pattern_trigrams("%Data_base%"),
            (Strings{"dat", "ata", "ta_", "a_b", "_ba", "bas", "ase"}));
  EXPECT_EQ(like_pattern_trigrams("%ab%cd%"), Strings{});
  EXPECT_EQ(like_pattern_trigrams("_abc"), Strings{"abc"});
  EXPECT_EQ(like_pattern_trigrams("%abcd"), (Strings{"abc", "bcd"}));
  EXPECT_EQ(like_pattern_trigrams("ab"), Strings{});
  // Trigrams holding a sigma are left out.
  EXPECT_EQ(like_pattern_trigrams("%ΟΔΟΣ%"), Strings{"οδο"});
  EXPECT_EQ(dedupe_strings({"aaa", "aab", "aaa"}), (Strings{"aaa", "aab"}));
}

const std::vector<std::string> kValues = {
    "abc",   "xxabcxx", "ab",      "abc bcd", "ΟΔΟΣΑ", "Database", "data_base",
    "axb",   "ABC",     "a_c",     "aaa",     "",      "straße",   "hello world",
    "ΟΔΟΣ", "zzz",     "abcabc",  "café",    "CAFÉ"};

const char* kPatterns[] = {"abc",   "%abc%", "ABC",    "a%b",   "%ab%",   "%abcd%", "%ΟΔΟΣ%",
                           "%οδοσ%", "data_b", "%data%", "_abc", "a_c",    "%zzzz%", "%",
                           "",       "bc%bc", "%CAFÉ%", "ell%wor", "%aa%a%"};

TEST(GinCandidates, NeverMissAMatch) {
  std::vector<std::pair<uint64_t, std::string_view>> items;
  // The ids are positions in kValues, so a candidate id can be compared directly with i below.
  for (size_t i = 0; i < kValues.size(); ++i) items.emplace_back(i, kValues[i]);
  GinIndex index = GinIndex::build(items, "t");
  for (const char* pattern : kPatterns) {
    // No value means that the pattern has no trigram to narrow by and says nothing about matches.
    // It differs from an empty list, which states that no value can match, as for "%zzzy%" below.
    auto candidates = index.like_candidates(pattern);
    if (!candidates) {
      EXPECT_TRUE(like_pattern_trigrams(pattern).empty()) << pattern;
      continue;
    }
    for (size_t i = 0; i < kValues.size(); ++i) {
      bool match = like_match(kValues[i], pattern) || like_match_ci(kValues[i], pattern);
      bool found = std::find(candidates->begin(), candidates->end(), i) != candidates->end();
      // Only misses are errors. Candidates that don't match are allowed, because trigrams merely
      // narrow the search and like_match has to decide.
      if (match) {
        EXPECT_TRUE(found) << kValues[i] << " / " << pattern;
      }
    }
  }
  EXPECT_EQ(index.like_candidates("%zzzy%"), std::vector<uint64_t>{});
  EXPECT_FALSE(index.like_candidates("%ab%"));
  // The second argument caps the number of candidates; several values contain "abc", but one is
  // returned.
  EXPECT_EQ(index.like_candidates("abc", 1)->size(), 1u);
}

TEST(GinIndexUpkeep, BuildAndAdd) {
  GinIndex index = GinIndex::build({{5, "ab"}, {6, "aaaa"}, {7, "xyz"}, {6, "aaaa"}}, "t");
  // Id 5 gets no slot because "ab" has no trigrams, and the repeated 6 is held once. The postings
  // store positions in ids, not the ids themselves, so 6 appears as 0 in the next check.
  EXPECT_EQ(index.ids, (std::vector<uint64_t>{6, 7}));
  EXPECT_EQ(index.postings.at(trigram_key("aaa")).values(), std::vector<uint32_t>{0});
  index.add(9, "hello");
  EXPECT_EQ(index.ids.back(), 9u);
  // The added id 9 takes position 2, behind 6 and 7, and that position must be in the postings of
  // every trigram of "hello".
  for (const char* g : {" he", "hel", "ell", "llo", "lo "})
    EXPECT_TRUE(index.postings.at(trigram_key(g)).contains(2)) << g;
}

TEST(GinFile, RoundTripAndRefusals) {
  GinIndex a = GinIndex::build({{10, "hello"}, {11, "world"}}, "title");
  GinIndex empty = GinIndex::build({}, "body");
  auto bytes = gin_file::encode({&a, &empty});
  ASSERT_TRUE(bytes.ok());
  auto back = gin_file::decode(*bytes);
  ASSERT_TRUE(back.ok()) << back.error().message;
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].field_name, "title");
  EXPECT_EQ((*back)[0].ids, a.ids);
  ASSERT_EQ((*back)[0].postings.size(), a.postings.size());
  for (const auto& [key, set] : a.postings) EXPECT_TRUE((*back)[0].postings.at(key) == set);
  EXPECT_TRUE((*back)[1].postings.empty());

  // Keys ascending, offsets the running sums of the lengths.
  size_t at = 12 + 2 + 5 + 4 + 8 + 16;
  uint32_t k = 0;
  for (int i = 3; i >= 0; --i) k = k << 8 | static_cast<uint8_t>((*bytes)[at + i]);
  ASSERT_EQ(k, a.postings.size());
  uint64_t running = 0;
  uint32_t prev_key = 0;
  for (uint32_t i = 0; i < k; ++i) {
    // After the 4-byte table count, each entry takes 16 bytes: key in 4, offset in 8, length in 4.
    // They are little-endian, so the loops read from the highest byte down.
    const char* e = bytes->data() + at + 4 + 16 * i;
    uint32_t key = 0, length = 0;
    uint64_t offset = 0;
    for (int j = 3; j >= 0; --j) key = key << 8 | static_cast<uint8_t>(e[j]);
    for (int j = 7; j >= 0; --j) offset = offset << 8 | static_cast<uint8_t>(e[4 + j]);
    for (int j = 3; j >= 0; --j) length = length << 8 | static_cast<uint8_t>(e[12 + j]);
    if (i > 0) {
      EXPECT_LT(prev_key, key);
    }
    EXPECT_EQ(offset, running);
    running += length;
    prev_key = key;
  }

  EXPECT_EQ(*gin_file::encode({}), std::string("QDGIN001\0\0\0\0", 12));
  EXPECT_FALSE(gin_file::decode(bytes->substr(0, 11)).ok());
  std::string v2 = *bytes;
  v2[12 + 2 + 5] = 2;
  EXPECT_EQ(gin_file::decode(v2).error().message, "gin.bin version 2 != expected 3");
  // Each cut leaves the 12-byte header whole, which still announces two indexes, so decode has to
  // notice the shortage further on.
  for (size_t cut = 12; cut < bytes->size(); cut += 5)
    EXPECT_FALSE(gin_file::decode(bytes->substr(0, cut)).ok()) << cut;
  // An offset past the blob.
  std::string far = *bytes;
  // This is the highest byte of the first entry's offset: past the table count (4), past the key
  // (4), then byte 7.
  far[at + 4 + 4 + 7] = '\x7f';
  EXPECT_EQ(gin_file::decode(far).error().message, "gin blob offset out of range");
  // N claims more ids than the bytes can hold.
  std::string huge = *bytes;
  // The count becomes 2^62 + 2. Times 8 bytes per id this wraps in 64 bits to 16, just the real
  // size of the two ids, so a bound check by plain multiplication would accept it.
  huge[12 + 2 + 5 + 4 + 7] = '\x40';
  EXPECT_FALSE(gin_file::decode(huge).ok());
}

}  // namespace
