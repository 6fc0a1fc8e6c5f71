// What a LIKE or ILIKE pattern matches. "%" stands for any run of
// characters (none included); every other character, "_" too, stands for
// itself, and neither end of the pattern is anchored: the pattern's pieces
// between "%" signs must occur in the text in order, without overlapping.
// The pattern is trimmed of surrounding white space, the text is not.
#pragma once

#include <string_view>

namespace quendal {

// Case-sensitive.
bool like_match(std::string_view text, std::string_view pattern);
// Both sides lower-cased with the full Unicode mapping first (so "ß" stays
// "ß" and never matches "SS"). The data's text comes first.
bool like_match_ci(std::string_view text, std::string_view pattern);

}  // namespace quendal
