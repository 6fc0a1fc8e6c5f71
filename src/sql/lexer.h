// The SQL lexer: one forward pass over the text, at most two characters of
// lookahead, no knowledge of the grammar. Keywords are recognised wherever
// they stand; nesting is not limited here (the query entry does that).
#pragma once

#include <string_view>
#include <vector>

#include "sql/parse_error.h"
#include "sql/token.h"

namespace quendal::sql {

// The tokens of `text` (UTF-8), ending in exactly one Eof, or the first
// error met. The lexer's own errors name the offending character, or "end"
// when the text ends too early; malformed UTF-8 is refused as an invalid
// token.
ParseResult<std::vector<Token>> tokenize(std::string_view text);

}  // namespace quendal::sql
