// The texts that the reprs of Hit and EdgeHit are made of.
#pragma once

#include <string>
#include <string_view>

namespace quendal::py {

// The quoted form of a text: between double quotes, with \" and \\ escaped,
// NUL, tab, carriage return and line feed as \0 \t \r \n, non-printable
// characters (Unicode's Other and Separator categories, except the space)
// and combining marks (Grapheme_Extend) as \u{hex}; every other character,
// non-ASCII ones included, stands as it is. Bytes that are not UTF-8 show
// as U+FFFD.
std::string quoted(std::string_view text);

// At most the first 80 bytes of a payload, cut back to the last character
// boundary when byte 80 falls inside a multi-byte UTF-8 character. No
// marker shows the cut.
std::string_view payload_preview(std::string_view payload);

}  // namespace quendal::py
