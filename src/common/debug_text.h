// The debug form of a text: between double quotes, with \" and \\, the
// escapes \t \r \n \0, and \u{hex} for other control characters,
// combining marks and other non-printable characters; every other
// character, non-ASCII ones included, as it is. SQL parse errors show
// texts this way, and so do the reprs of result objects.
#pragma once

#include <string>
#include <string_view>

namespace quendal {

std::string text_debug_form(std::string_view text);

}  // namespace quendal
