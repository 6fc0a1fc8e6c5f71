// Unicode text services for the whole code base: full case mapping (one
// character may become several, the final-sigma rule included), the
// White_Space and Alphabetic properties, the Number categories and
// character counting over UTF-8 text. Every
// function accepts ill-formed UTF-8 and never reads past the end of its
// text; an ill-formed sequence counts as one character and is never white
// space. Case mapping is language-neutral, so the same query gives the same
// answer whatever the process locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quendal::unicode {

std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

bool is_white_space(char32_t c);

// The Alphabetic property, and the Number categories (Nd, Nl, No).
bool is_alphabetic(char32_t c);
bool is_number(char32_t c);

// The text without leading, trailing, or both kinds of white space.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

// The number of characters of the text.
uint64_t count_chars(std::string_view text);

// The byte offset reached by stepping over up to n characters from byte
// offset `from`; stops at the end of the text.
size_t skip_chars(std::string_view text, size_t from, uint64_t n);

}  // namespace quendal::unicode
