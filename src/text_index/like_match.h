// What a LIKE or ILIKE pattern matches. "%" stands for any run of
// characters (none included); every other character, "_" too, stands for
// itself, and neither end of the pattern is anchored: the pattern's pieces
// between "%" signs must occur in the text in order, without overlapping.
// The pattern is trimmed of surrounding white space, the text is not.
//
// `LikePattern` is the form a scan uses: the pattern is trimmed, lower-cased
// (ILIKE) and cut into its pieces once, and a text of ASCII bytes alone is
// folded byte by byte rather than through the full case mapping, which gives
// the same text for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quendal {

// Case-sensitive.
bool like_match(std::string_view text, std::string_view pattern);
// Both sides lower-cased with the full Unicode mapping first (so "ß" stays
// "ß" and never matches "SS"). The data's text comes first.
bool like_match_ci(std::string_view text, std::string_view pattern);

class LikePattern {
 public:
  LikePattern(std::string_view pattern, bool case_insensitive);
  LikePattern(const LikePattern&) = delete;
  LikePattern& operator=(const LikePattern&) = delete;

  // like_match (or like_match_ci) of the text and the pattern. Not
  // reentrant: an ILIKE match folds the text into a buffer of the pattern's.
  bool matches(std::string_view text) const;

 private:
  bool pieces_in_order(std::string_view text) const;

  std::string pattern_;                   // lower-cased for ILIKE
  std::vector<std::string_view> pieces_;  // the non-empty pieces, into pattern_
  bool case_insensitive_ = false;
  mutable std::string folded_;  // the folded text of the last ILIKE match
};

}  // namespace quendal
