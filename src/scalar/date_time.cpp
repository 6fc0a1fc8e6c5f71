// Date and time texts. The readers are small hand-written scanners (the
// accepted forms are fixed exactly, a library parser would accept more);
// the calendar arithmetic is the date library's civil-day algorithms over
// whole days, with seconds and the fraction kept beside them, so that every
// instant of the years -32767..32767 is exact.
#include "scalar/date_time.h"

#include <date/date.h>

#include <chrono>
#include <cstdio>
#include <limits>

#include "common/unicode.h"

namespace quendal {
namespace {

// Reads time texts into UTC instants and derives calendar fields, truncated texts and ages from
// them. from_civil turns checked fields into seconds and to_civil splits seconds back into fields;
// parse_rfc3339 applies the offset in between, so the later steps work in UTC. The scanning
// helpers share a cursor that moves only on success, which lets a caller try alternatives at the
// same place. A text that cannot be read travels upward as an empty optional, and age_value turns
// it into JSON null.
constexpr int64_t kDay = 86400;

// Rounds toward negative infinity, where C++ division truncates toward zero. One second before the
// epoch, -1 / 86400 gives 0, and the correction makes it day -1. The divisor must not be zero.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Broken-down UTC time.
struct Civil {
  // Can be negative even for a four-digit input: 0000-01-01T00:00:00+01:00 falls in year -1 once
  // the offset is applied.
  int year;
  unsigned month, day, hour, minute, second;
  uint32_t nanos;
  unsigned weekday;  // Sunday 0
};

Civil to_civil(UtcInstant t) {
  int64_t days = floor_div(t.seconds, kDay);
  // Floored days keep the time of day within 0..86399, so the unsigned casts below hold before
  // 1970 too: second -1 becomes day -1 with 86399 left, which is 23:59:59.
  int64_t tod = t.seconds - days * kDay;
  date::sys_days sd{date::days{days}};
  date::year_month_day ymd{sd};
  Civil c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.hour = static_cast<unsigned>(tod / 3600);
  c.minute = static_cast<unsigned>(tod / 60 % 60);
  c.second = static_cast<unsigned>(tod % 60);
  c.nanos = t.nanos;
  c.weekday = date::weekday{sd}.c_encoding();
  return c;
}

// Seconds since the epoch of a civil date and time; none for an invalid
// date (February 30) or a year the calendar cannot hold.
std::optional<int64_t> from_civil(int64_t year, unsigned month, unsigned day, unsigned hour,
                                  unsigned minute, unsigned second) {
  // This must come before the narrowing cast and date::year, which stores fewer bits than the
  // 64-bit argument and could turn a huge year into a plausible one.
  if (year < -32767 || year > 32767) return std::nullopt;
  // Second 60 is refused, so a leap second such as 23:59:60 is not a time here.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  date::year_month_day ymd{date::year{static_cast<int>(year)}, date::month{month}, date::day{day}};
  if (!ymd.ok()) return std::nullopt;
  int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  // For 1970-01-02 01:01:01 this is 86400 + 3600 + 60 + 1 = 90061.
  return days * kDay + hour * 3600 + minute * 60 + second;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exactly n digits at pos.
std::optional<unsigned> fixed_digits(std::string_view s, size_t& pos, size_t n) {
  // The first test keeps the subtraction in the second from wrapping around.
  if (pos > s.size() || s.size() - pos < n) return std::nullopt;
  unsigned v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[pos + k];
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  pos += n;
  return v;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// The strftime-style forms: %Y (optional sign, 1 to 5 digits), %m %d %H %M
// %S (1 or 2 digits), and literal characters.
std::optional<int64_t> parse_form(std::string_view s, std::string_view form) {
  int64_t year = 0;
  // Fields that a form does not mention keep these values, so a date alone means the start of that
  // day.
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  size_t pos = 0;
  for (size_t f = 0; f < form.size(); ++f) {
    if (form[f] != '%') {
      if (!expect(s, pos, form[f])) return std::nullopt;
      continue;
    }
    // Steps onto the letter after the percent sign; a form must therefore never end in a lone
    // percent sign.
    char directive = form[++f];
    if (directive == 'Y') {
      bool negative = false;
      if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
      // Digits are counted from behind the sign. At most five are taken, so a sixth digit is left
      // over and fails against the next literal of the form.
      size_t start = pos;
      int64_t v = 0;
      while (pos < s.size() && is_digit(s[pos]) && pos - start < 5) v = v * 10 + (s[pos++] - '0');
      if (pos == start) return std::nullopt;
      year = negative ? -v : v;
      continue;
    }
    // One digit is enough here, so 2024-3-5 is read although parse_rfc3339 refuses it.
    size_t start = pos;
    unsigned v = 0;
    while (pos < s.size() && is_digit(s[pos]) && pos - start < 2) v = v * 10 + static_cast<unsigned>(s[pos++] - '0');
    if (pos == start) return std::nullopt;
    switch (directive) {
      case 'm': month = v; break;
      case 'd': day = v; break;
      case 'H': hour = v; break;
      case 'M': minute = v; break;
      case 'S': second = v; break;
      default: return std::nullopt;
    }
  }
  // Leftover text refuses the form, so a shorter form cannot match the beginning of a longer text.
  if (pos != s.size()) return std::nullopt;
  return from_civil(year, month, day, hour, minute, second);
}

std::optional<Civil> civil_of(std::string_view text) {
  auto t = parse_rfc3339(text);
  if (!t) return std::nullopt;
  return to_civil(*t);
}

// Shared path of the unsigned field getters: parse, convert to UTC, then let `field` pick or
// compute the number. The year has its own function because it can be negative.
template <typename Field>
std::optional<uint64_t> civil_field(std::string_view text, Field field) {
  auto c = civil_of(text);
  if (!c) return std::nullopt;
  return static_cast<uint64_t>(field(*c));
}

}  // namespace

std::optional<UtcInstant> parse_rfc3339(std::string_view s) {
  size_t pos = 0;
  auto year = fixed_digits(s, pos, 4);
  if (!year || !expect(s, pos, '-')) return std::nullopt;
  auto month = fixed_digits(s, pos, 2);
  if (!month || !expect(s, pos, '-')) return std::nullopt;
  auto day = fixed_digits(s, pos, 2);
  if (!day) return std::nullopt;
  // A failed expect leaves the cursor in place, so the three separators can be tried in turn.
  if (!(expect(s, pos, 'T') || expect(s, pos, 't') || expect(s, pos, ' '))) return std::nullopt;
  auto hour = fixed_digits(s, pos, 2);
  if (!hour || !expect(s, pos, ':')) return std::nullopt;
  auto minute = fixed_digits(s, pos, 2);
  if (!minute || !expect(s, pos, ':')) return std::nullopt;
  auto second = fixed_digits(s, pos, 2);
  if (!second) return std::nullopt;
  uint32_t nanos = 0;
  if (expect(s, pos, '.')) {
    size_t start = pos;
    // The weight of the first fraction digit in nanoseconds. For .25 the loop adds 2 * 100000000
    // and 5 * 10000000, giving 250000000; after nine digits the weight has become 0, so further
    // digits are consumed without effect.
    uint32_t scale = 100000000;
    while (pos < s.size() && is_digit(s[pos])) {
      nanos += static_cast<uint32_t>(s[pos] - '0') * scale;  // digits past the ninth are dropped
      scale /= 10;
      ++pos;
    }
    // A point must be followed by at least one digit.
    if (pos == start) return std::nullopt;
  }
  int64_t offset = 0;
  // The empty branch is deliberate: the offset stays zero, and only a text with neither Z nor a
  // sign reaches the refusal below.
  if (expect(s, pos, 'Z') || expect(s, pos, 'z')) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    bool negative = s[pos++] == '-';
    auto oh = fixed_digits(s, pos, 2);
    if (!oh || !expect(s, pos, ':')) return std::nullopt;
    auto om = fixed_digits(s, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = static_cast<int64_t>(*oh * 3600 + *om * 60);
    if (negative) offset = -offset;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  auto local = from_civil(*year, *month, *day, *hour, *minute, *second);
  if (!local) return std::nullopt;
  // The offset says how far local time is ahead of UTC, so it is subtracted: 10:00+02:00 is 08:00
  // UTC.
  return UtcInstant{*local - offset, nanos};
}

std::string format_rfc3339(UtcInstant t) {
  Civil c = to_civil(t);
  char buf[64];
  int n;
  if (c.year >= 0 && c.year <= 9999) {
    n = std::snprintf(buf, sizeof buf, "%04d", c.year);
  } else {
    // The sign is written separately because %04d would count it in the width: year -5 becomes
    // -0005, not -005.
    n = std::snprintf(buf, sizeof buf, "%c%04d", c.year < 0 ? '-' : '+', c.year < 0 ? -c.year : c.year);
  }
  std::string out(buf, static_cast<size_t>(n));
  n = std::snprintf(buf, sizeof buf, "-%02u-%02uT%02u:%02u:%02u", c.month, c.day, c.hour, c.minute, c.second);
  out.append(buf, static_cast<size_t>(n));
  if (c.nanos != 0) {
    // Picks the shortest of the three widths that loses nothing: 500000000 gives .500, 250000
    // gives .000250 and 1500 gives .000001500.
    if (c.nanos % 1000000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03u", c.nanos / 1000000);
    } else if (c.nanos % 1000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06u", c.nanos / 1000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09u", c.nanos);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  out += "+00:00";
  return out;
}

std::optional<int64_t> rfc3339_year(std::string_view text) {
  auto c = civil_of(text);
  if (!c) return std::nullopt;
  return c->year;
}

std::optional<uint64_t> rfc3339_month(std::string_view text) {
  return civil_field(text, [](const Civil& c) { return c.month; });
}
std::optional<uint64_t> rfc3339_day(std::string_view text) {
  return civil_field(text, [](const Civil& c) { return c.day; });
}
std::optional<uint64_t> rfc3339_hour(std::string_view text) {
  return civil_field(text, [](const Civil& c) { return c.hour; });
}
std::optional<uint64_t> rfc3339_minute(std::string_view text) {
  return civil_field(text, [](const Civil& c) { return c.minute; });
}
std::optional<uint64_t> rfc3339_second(std::string_view text) {
  return civil_field(text, [](const Civil& c) { return c.second; });
}
std::optional<uint64_t> rfc3339_quarter(std::string_view text) {
  // May is month 5, and (5 - 1) / 3 + 1 puts it in quarter 2.
  return civil_field(text, [](const Civil& c) { return (c.month - 1) / 3 + 1; });
}
std::optional<uint64_t> rfc3339_dow(std::string_view text) {
  return civil_field(text, [](const Civil& c) { return c.weekday; });
}

// Cutting happens after conversion to UTC: 2024-01-01T00:30:00+01:00 is 23:30 on the last day of
// 2023, so the unit year gives 2023-01-01T00:00:00+00:00.
std::optional<std::string> date_trunc_text(std::string_view unit, std::string_view text) {
  auto t = parse_rfc3339(text);
  if (!t) return std::nullopt;
  std::string u = unicode::to_lower(unit);
  Civil c = to_civil(*t);
  int64_t day_start = floor_div(t->seconds, kDay) * kDay;
  // Starts as the full instant, so an unknown unit falls through every branch and still comes out
  // rewritten in UTC.
  UtcInstant out = *t;
  auto first_of_month = [&](unsigned month) {
    date::year_month_day ymd{date::year{c.year}, date::month{month}, date::day{1}};
    return date::sys_days{ymd}.time_since_epoch().count() * kDay;
  };
  if (u == "year") {
    out = {first_of_month(1), 0};
  } else if (u == "quarter") {
    // Integer division finds the first month of the quarter: August gives (8 - 1) / 3 * 3 + 1 = 7,
    // July.
    out = {first_of_month((c.month - 1) / 3 * 3 + 1), 0};
  } else if (u == "month") {
    out = {first_of_month(c.month), 0};
  } else if (u == "day") {
    out = {day_start, 0};
  } else if (u == "hour") {
    out = {day_start + c.hour * 3600, 0};
  } else if (u == "minute") {
    out = {day_start + c.hour * 3600 + c.minute * 60, 0};
  } else if (u == "second") {
    out.nanos = 0;
  }
  return format_rfc3339(out);
}

std::optional<int64_t> value_to_unix_seconds(const json::Value& v) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  switch (v.kind()) {
    case json::Kind::Int:
      return *v.as_i64();
    case json::Kind::UInt: {
      uint64_t u = *v.as_u64();
      return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
    }
    case json::Kind::Float: {
      double d = *v.as_f64();
      // NaN is the only value unequal to itself. It must be caught first, since it would pass both
      // range tests and reach a cast that is undefined for it.
      if (d != d) return std::nullopt;
      // 2^63 is exact as a double; everything at or beyond it saturates.
      if (d >= 9223372036854775808.0) return kMax;
      if (d <= -9223372036854775808.0) return kMin;
      return static_cast<int64_t>(d);  // truncates toward zero
    }
    case json::Kind::String: {
      const std::string& s = v.as_string();
      // Any fraction in the text is dropped here. Because the instant keeps seconds floored, a
      // time before 1970 with a fraction moves to the earlier second.
      if (auto t = parse_rfc3339(s)) return t->seconds;
      // Each form must consume the whole text, so a text matches at most one of them.
      for (std::string_view form : {"%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M:%S", "%Y-%m-%d"})
        if (auto t = parse_form(s, form)) return t;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

UtcInstant utc_now() {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // Flooring keeps the fraction non-negative: -1 ns becomes second -1 with 999999999 nanoseconds.
  int64_t s = floor_div(ns, 1000000000);
  return UtcInstant{s, static_cast<uint32_t>(ns - s * 1000000000)};
}

int64_t unix_now_seconds() {
  int64_t s = utc_now().seconds;
  return s < 0 ? 0 : s;
}

int64_t elapsed_seconds(int64_t now, int64_t then) {
  int64_t d;
  // Overflow needs operands of opposite sign, so the sign of `then` tells the direction:
  // subtracting a negative value went past the maximum, otherwise past the minimum.
  if (__builtin_sub_overflow(now, then, &d))
    return then < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return d;
}

json::Value age_value(const json::Value& v, int64_t unit_seconds) {
  auto t = value_to_unix_seconds(v);
  if (!t) return nullptr;
  // A time 90000 seconds ago is 1 day old, and one half a day ahead gives 0. The unit must not be
  // zero.
  return json::Value(static_cast<long long>(elapsed_seconds(unix_now_seconds(), *t) / unit_seconds));
}

}  // namespace quendal
