// The key text of a JSON value: the text that groups, DISTINCT and
// COUNT(DISTINCT) compare, so two values get one key exactly when they are
// equal with their numbers taken by value (json::equal_by_value, except
// that every NaN shares one key). It is the compact JSON text with each
// number written by its value: an integral number within the 64-bit
// integer ranges as its integer digits, whatever its kind (3, 3.0 and
// -0.0 -> "3", "3", "0"), and any other double in the writer's float form,
// which always holds a '.' or an 'e' or is "null" (NaN and the
// infinities, as the writer shows them), so it never meets an integer's
// text. No number goes through a double on the way: 2^62 and 2^62 + 1 keep
// two keys.
//
// A key is built per row on the grouping and de-duplication loops, so the
// common cases cost no parse: a value the JSON writer wrote already is
// rewritten in place, touching only its float tokens.
#pragma once

#include <string>
#include <string_view>

#include "common/json_value.h"

namespace quendal::json {

// Appends the key text of `v`.
void write_key(const Value& v, std::string& out);
std::string key_text(const Value& v);

// Appends the key text of a double (its integer digits when it is
// integral and within -2^63 .. 2^64 - 1).
void write_double_key(double d, std::string& out);

// Appends the key text of the value whose compact text, as json::write
// gives it, is `written`: integer tokens and everything outside numbers
// are copied, and each float token is replaced by its key text.
// Requires: `written` is the writer's output for some value.
void append_key_of_written(std::string_view written, std::string& out);

}  // namespace quendal::json
