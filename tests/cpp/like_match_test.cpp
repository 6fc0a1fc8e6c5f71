// LIKE and ILIKE: unanchored pieces in order, "_" literal, a trimmed
// pattern, and full Unicode lower-casing for ILIKE.
#include <gtest/gtest.h>

#include "text_index/like_match.h"

using namespace quendal;

namespace {

struct LikeCase {
  const char* text;
  const char* pattern;
  bool like;
  bool ilike;
};

class LikeMatching : public ::testing::TestWithParam<LikeCase> {};

TEST_P(LikeMatching, MatchesPiecesInOrder) {
  const LikeCase& c = GetParam();
  EXPECT_EQ(like_match(c.text, c.pattern), c.like) << c.text << " LIKE " << c.pattern;
  EXPECT_EQ(like_match_ci(c.text, c.pattern), c.ilike) << c.text << " ILIKE " << c.pattern;
}

// One compiled pattern matched against texts in turn gives what a fresh
// match gives for each: the folding buffer carries nothing over.
TEST(LikePatternReuse, EachTextIsMatchedOnItsOwn) {
  const LikePattern ilike("%ab%", true);
  const char* texts[] = {"xABx", ("\xc3\x80" "AB"), "zz", "ab", "\xc3\x80", "a b"};
  for (const char* text : texts) EXPECT_EQ(ilike.matches(text), like_match_ci(text, "%ab%")) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, LikeMatching,
    ::testing::Values(
        // Empty, "%", "%%" and blank patterns match everything.
        LikeCase{"", "", true, true}, LikeCase{"", "%", true, true}, LikeCase{"x", "%%", true, true},
        LikeCase{"", "  ", true, true}, LikeCase{"abc", " % ", true, true},
        // No anchoring.
        LikeCase{"xxabcxx", "abc", true, true}, LikeCase{"xxabcxx", "%abc", true, true},
        LikeCase{"xaxbx", "a%b", true, true}, LikeCase{"ba", "a%b", false, false},
        LikeCase{"abcd", "ab%cd%", true, true},
        // "_" is a literal.
        LikeCase{"a_c", "a_c", true, true}, LikeCase{"xa_cx", "a_c", true, true},
        LikeCase{"abc", "a_c", false, false},
        // The pattern is trimmed, the text is not.
        LikeCase{"abc", " abc ", true, true}, LikeCase{"ab c", "b c", true, true},
        LikeCase{"abc", "\xe3\x80\x80" "abc\t", true, true},
        // Case.
        LikeCase{"abc", "ABC", false, true}, LikeCase{"Hello", "h%", false, true},
        LikeCase{"STRASSE", "straße", false, false}, LikeCase{"STRASSE", "strasse", false, true},
        LikeCase{"ΟΔΟΣ", "οδος", false, true},
        // ASCII texts fold byte by byte, others by the full mapping; the
        // pattern always by the full mapping (KELVIN SIGN lowers to "k").
        LikeCase{"kilo", "\xe2\x84\xaailo", false, true}, LikeCase{"\xc3\x80" "BC", "\xc3\xa0" "bc", false, true},
        LikeCase{"ABC", "\xc3\xa0" "bc", false, false},
        // Pieces may not overlap.
        LikeCase{"aa", "aa%a", false, false}, LikeCase{"aaa", "aa%a", true, true}));

}  // namespace
