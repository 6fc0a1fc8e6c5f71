// Date and time for the scalar functions: reading RFC 3339 texts (and, for
// ages, a few plainer forms and numbers of seconds), calendar fields taken
// in UTC, truncation to a unit, and the texts written back, always RFC 3339
// in UTC with the offset "+00:00".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_value.h"

namespace quendal {

// A UTC instant: whole seconds since 1970-01-01T00:00:00Z (negative before)
// and the nanoseconds within that second.
struct UtcInstant {
  int64_t seconds = 0;
  uint32_t nanos = 0;
};

// Strict RFC 3339: YYYY-MM-DD, "T", "t" or a blank, hh:mm:ss, an optional
// fraction, and "Z", "z" or +hh:mm / -hh:mm; nothing may follow. The offset
// is applied, so the result is the UTC instant.
std::optional<UtcInstant> parse_rfc3339(std::string_view text);

// RFC 3339 in UTC: the fraction left out when zero, else 3, 6 or 9 digits;
// a year outside 0..9999 written with its sign and at least four digits.
std::string format_rfc3339(UtcInstant t);

// Calendar fields of an RFC 3339 text, in UTC; none for any other text.
std::optional<int64_t> rfc3339_year(std::string_view text);
std::optional<uint64_t> rfc3339_month(std::string_view text);
std::optional<uint64_t> rfc3339_day(std::string_view text);
std::optional<uint64_t> rfc3339_hour(std::string_view text);
std::optional<uint64_t> rfc3339_minute(std::string_view text);
std::optional<uint64_t> rfc3339_second(std::string_view text);
std::optional<uint64_t> rfc3339_quarter(std::string_view text);
// Sunday 0 .. Saturday 6.
std::optional<uint64_t> rfc3339_dow(std::string_view text);

// The instant of `text` cut down to the unit (year, quarter, month, day,
// hour, minute, second, any letter case; any other unit leaves it as it
// is), written as RFC 3339; none when the text is not RFC 3339.
std::optional<std::string> date_trunc_text(std::string_view unit, std::string_view text);

// Seconds since the epoch of a JSON value: an integer as it is (clamped to
// the signed 64-bit range), a float truncated toward zero and clamped (NaN
// gives none), a text in RFC 3339, "%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M",
// "%Y-%m-%d %H:%M:%S" (UTC) or "%Y-%m-%d" (midnight UTC); none otherwise.
std::optional<int64_t> value_to_unix_seconds(const json::Value& v);

// The system clock in whole seconds since the epoch; 0 before 1970.
int64_t unix_now_seconds();
// The system clock as an instant with its fraction.
UtcInstant utc_now();

// now - then, saturated to the signed 64-bit range, so that ages of
// extreme times never overflow.
int64_t elapsed_seconds(int64_t now, int64_t then);

// Whole units (86400 for days, 3600 for hours) from the time of `v` to
// now, truncated toward zero: negative for a time in the future. JSON null
// when `v` is no time.
json::Value age_value(const json::Value& v, int64_t unit_seconds);

}  // namespace quendal
