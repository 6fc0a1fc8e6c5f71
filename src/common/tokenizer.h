// The tokens of the search and BM25 indexes: the text lower-cased with the
// full Unicode mapping (final sigma included), cut into maximal runs of
// alphanumeric characters (ASCII letters and digits, or characters above
// U+007F that are Alphabetic or of a Number category), keeping the runs of
// at least 3 UTF-8 bytes. Repeats stay; a token never holds the byte 0x00.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quendal {

std::vector<std::string> split_search_tokens(std::string_view text);

// The distinct tokens, in order of first occurrence.
std::vector<std::string> tokenize_search_text(std::string_view text);

}  // namespace quendal
