// The scalar functions of SELECT items: text functions (LENGTH, LOWER,
// UPPER, TRIM, LTRIM, RTRIM, CONCAT, SUBSTRING, REPLACE), JSON_ARRAY_LENGTH,
// the date and time functions and the UUID makers, dispatched by name.
//
// The arguments arrive as the values the function works on: the item
// evaluator has already replaced every field argument by the member's
// value (JSON null for a missing member) and every literal by its text, so
// nothing here looks at a payload. No function fails: every misuse gives
// JSON null.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json_value.h"

namespace quendal {

// `name` in any letter case; an unknown name gives null.
json::Value eval_scalar_fn(std::string_view name, std::span<const json::Value> args);

// Every occurrence of `search` replaced, left to right without overlap; an
// empty search text matches at every character boundary, both ends
// included. None when the result would be longer than kMaxScalarTextBytes.
std::optional<std::string> replace_text(std::string_view text, std::string_view search,
                                        std::string_view replacement);

// Up to `count` characters from the 1-based character position `start`
// (0 counts as 1).
std::string substring_chars(std::string_view text, uint64_t start, uint64_t count);

std::string ltrim_text(std::string_view text);
std::string rtrim_text(std::string_view text);

// The longest text a scalar function makes; REPLACE is the one function
// whose result can outgrow its inputs many times over.
inline constexpr uint64_t kMaxScalarTextBytes = uint64_t{1} << 30;

}  // namespace quendal
