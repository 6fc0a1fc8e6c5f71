// Dispatch and the text functions of the scalar function table. Lengths and
// positions are in characters (Unicode scalar values of the UTF-8 text);
// every offset is computed with checked or saturating arithmetic so that no
// argument, however large, reads outside a text or wraps around.
#include "scalar/scalar_fn.h"

#include <array>
#include <limits>

#include "scalar/date_time.h"
#include "common/unicode.h"
#include "scalar/uuid.h"

namespace quendal {
namespace {

// Evaluates one scalar function, chosen by name, over JSON arguments. eval_scalar_fn looks the
// name up in kFunctions and switches on the resulting Fn; small helpers fetch and check the
// arguments, and their null pointers or empty optionals become JSON null there. Substring and
// calendar functions have their own helpers, while date, UUID and Unicode work goes to other
// modules. A new function needs an enumerator, a table row and a case in the switch.
enum class Fn {
  Length, Lower, Upper, Trim, LTrim, RTrim, Concat, Substring, Replace, JsonArrayLength,
  Year, Month, Day, Hour, Minute, Second, Quarter, Dow, AgeDays, AgeHours, DateTrunc, Now,
  UuidV4, UuidV5,
};

struct FnName {
  std::string_view name;
  Fn fn;
};

// Names must be upper case, because find_function compares them with the upper-cased input. The
// array size must match the row count: a spare row would have an empty name and so match an empty
// function name. LENGTH and LEN share one enumerator.
constexpr std::array<FnName, 25> kFunctions = {{
    {"LENGTH", Fn::Length}, {"LEN", Fn::Length}, {"LOWER", Fn::Lower}, {"UPPER", Fn::Upper},
    {"TRIM", Fn::Trim}, {"LTRIM", Fn::LTrim}, {"RTRIM", Fn::RTrim}, {"CONCAT", Fn::Concat},
    {"SUBSTRING", Fn::Substring}, {"REPLACE", Fn::Replace},
    {"JSON_ARRAY_LENGTH", Fn::JsonArrayLength}, {"YEAR", Fn::Year}, {"MONTH", Fn::Month},
    {"DAY", Fn::Day}, {"HOUR", Fn::Hour}, {"MINUTE", Fn::Minute}, {"SECOND", Fn::Second},
    {"QUARTER", Fn::Quarter}, {"DOW", Fn::Dow}, {"AGE_DAYS", Fn::AgeDays},
    {"AGE_HOURS", Fn::AgeHours}, {"DATE_TRUNC", Fn::DateTrunc}, {"NOW", Fn::Now},
    {"UUIDV4", Fn::UuidV4}, {"UUIDV5", Fn::UuidV5},
}};

std::optional<Fn> find_function(std::string_view name) {
  std::string upper = unicode::to_upper(name);
  for (const FnName& f : kFunctions)
    if (f.name == upper) return f.fn;
  return std::nullopt;
}

// A missing argument and one that is not text look the same to the caller. The pointer refers into
// `args` and is valid only as long as those values are.
const std::string* text_arg(std::span<const json::Value> args, size_t i) {
  if (i >= args.size() || !args[i].is_string()) return nullptr;
  return &args[i].as_string();
}

// An unsigned decimal integer that fits 64 bits.
std::optional<uint64_t> parse_u64(std::string_view s) {
  // Refusing empty text makes SUBSTRING pairs such as 3_ or _5 give null instead of counting the
  // missing half as 0.
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Both steps are checked, since either can pass the 64-bit limit: for 18446744073709551616 the
    // multiplication still fits and adding the last digit overflows.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

// A start or length given as a JSON number: a non-negative integer as it
// is, any other number as 1; none for a value of another kind.
std::optional<uint64_t> position_number(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  if (auto u = v.as_u64()) return *u;
  if (v.is_float()) {
    double d = *v.as_f64();
    // The range tests come first because casting a double outside the unsigned range is undefined.
    // The round trip then admits whole numbers only: 3.0 gives 3, while 2.5 and NaN fall through
    // to 1.
    if (d >= 0 && d < 18446744073709551616.0 && d == static_cast<double>(static_cast<uint64_t>(d)))
      return static_cast<uint64_t>(d);
  }
  return 1;
}

json::Value substring_fn(std::span<const json::Value> args) {
  const std::string* text = text_arg(args, 0);
  if (text == nullptr || args.size() < 2) return nullptr;
  uint64_t start, length;
  // With three or more arguments both positions must be JSON numbers, and anything after the third
  // is ignored.
  if (args.size() >= 3) {
    auto s = position_number(args[1]);
    auto n = position_number(args[2]);
    if (!s || !n) return nullptr;
    start = *s, length = *n;
  } else {
    // The item form: start and length as one text "start_length".
    const std::string* pair = text_arg(args, 1);
    if (pair == nullptr) return nullptr;
    // Splits at the first underscore: 3_5 means start 3 and length 5, while 1_2_3 leaves 2_3 as
    // the length, which parse_u64 refuses.
    size_t us = pair->find('_');
    if (us == std::string::npos) return nullptr;
    auto s = parse_u64(std::string_view(*pair).substr(0, us));
    auto n = parse_u64(std::string_view(*pair).substr(us + 1));
    if (!s || !n) return nullptr;
    start = *s, length = *n;
  }
  return substring_chars(*text, start, length);
}

// Tells two kinds of bad input apart: an argument that is not text gives null, but a text that is
// not RFC 3339 gives 0.
json::Value calendar_field(const json::Value* arg, Fn fn) {
  if (arg == nullptr || !arg->is_string()) return nullptr;
  const std::string& s = arg->as_string();
  std::optional<uint64_t> field;
  switch (fn) {
    case Fn::Year: {
      // The year returns early because it is signed and does not fit the unsigned `field` used by
      // the others.
      auto y = rfc3339_year(s);
      return y ? json::Value(static_cast<long long>(*y)) : json::Value(uint64_t{0});
    }
    case Fn::Month: field = rfc3339_month(s); break;
    case Fn::Day: field = rfc3339_day(s); break;
    case Fn::Hour: field = rfc3339_hour(s); break;
    case Fn::Minute: field = rfc3339_minute(s); break;
    case Fn::Second: field = rfc3339_second(s); break;
    case Fn::Quarter: field = rfc3339_quarter(s); break;
    // Stands for Dow, so callers must pass no enumerator other than the calendar ones.
    default: field = rfc3339_dow(s); break;
  }
  return json::Value(field.value_or(0));
}

}  // namespace

std::optional<std::string> replace_text(std::string_view text, std::string_view search,
                                        std::string_view replacement) {
  std::string out;
  // Asked before each append in the loop and before the tail, so the output never grows beyond the
  // limit, not even briefly.
  auto fits = [&](size_t more) { return out.size() + more <= kMaxScalarTextBytes; };
  if (search.empty()) {
    // The exact result size is known in advance here: one replacement before the text and one
    // after each character. For ab with replacement - that is (2 + 1) * 1 + 2 = 5 bytes, -a-b-.
    // Overflow in the calculation counts as too long.
    uint64_t total;
    if (__builtin_mul_overflow(unicode::count_chars(text) + 1, replacement.size(), &total) ||
        __builtin_add_overflow(total, text.size(), &total) || total > kMaxScalarTextBytes)
      return std::nullopt;
    out.reserve(total);
    size_t i = 0;
    out.append(replacement);
    while (i < text.size()) {
      // Advances by a whole character, so a replacement never lands inside a multi-byte UTF-8
      // sequence.
      size_t next = unicode::skip_chars(text, i, 1);
      out.append(text.substr(i, next - i));
      out.append(replacement);
      i = next;
    }
    return out;
  }
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(search, pos);
    if (hit == std::string_view::npos) break;
    if (!fits(hit - pos + replacement.size())) return std::nullopt;
    out.append(text.substr(pos, hit - pos));
    out.append(replacement);
    // The search resumes behind the match and looks only at the input, so replacements are never
    // searched again: replacing aa by b in aaa gives ba.
    pos = hit + search.size();
  }
  if (!fits(text.size() - pos)) return std::nullopt;
  out.append(text.substr(pos));
  return out;
}

std::string substring_chars(std::string_view text, uint64_t start, uint64_t count) {
  // Converts the 1-based start into a number of characters to skip, guarding 0 against wrapping
  // around. For hello with start 2 and count 3, `from` is 1 and `to` is 4, which gives ell.
  size_t from = unicode::skip_chars(text, 0, start > 0 ? start - 1 : 0);
  size_t to = unicode::skip_chars(text, from, count);
  return std::string(text.substr(from, to - from));
}

std::string ltrim_text(std::string_view text) { return std::string(unicode::trim_start(text)); }
std::string rtrim_text(std::string_view text) { return std::string(unicode::trim_end(text)); }

json::Value eval_scalar_fn(std::string_view name, std::span<const json::Value> args) {
  auto fn = find_function(name);
  if (!fn) return nullptr;
  // Two views of the first argument: `first` serves functions that accept other kinds, `text` is
  // null unless the argument is a string.
  const json::Value* first = args.empty() ? nullptr : &args[0];
  const std::string* text = text_arg(args, 0);
  switch (*fn) {
    case Fn::Length:
      if (text == nullptr) return nullptr;
      return json::Value(unicode::count_chars(*text));
    case Fn::Lower:
      if (text == nullptr) return nullptr;
      return unicode::to_lower(*text);
    case Fn::Upper:
      if (text == nullptr) return nullptr;
      return unicode::to_upper(*text);
    case Fn::Trim:
      if (text == nullptr) return nullptr;
      return std::string(unicode::trim(*text));
    case Fn::LTrim:
      if (text == nullptr) return nullptr;
      return ltrim_text(*text);
    case Fn::RTrim:
      if (text == nullptr) return nullptr;
      return rtrim_text(*text);
    // Arguments that are not text, such as the null of a missing member, are skipped instead of
    // making the result null; with no text at all the result is an empty string.
    case Fn::Concat: {
      std::string out;
      for (const json::Value& a : args)
        if (a.is_string()) out += a.as_string();
      return out;
    }
    case Fn::Substring:
      return substring_fn(args);
    case Fn::Replace: {
      const std::string* search = text_arg(args, 1);
      const std::string* replacement = text_arg(args, 2);
      if (text == nullptr || search == nullptr || replacement == nullptr) return nullptr;
      auto out = replace_text(*text, *search, *replacement);
      // A result over the size limit becomes null rather than a shortened text.
      if (!out) return nullptr;
      return std::move(*out);
    }
    case Fn::JsonArrayLength:
      if (first == nullptr || !first->is_array()) return nullptr;
      return json::Value(static_cast<uint64_t>(first->as_array().size()));
    case Fn::Year:
    case Fn::Month:
    case Fn::Day:
    case Fn::Hour:
    case Fn::Minute:
    case Fn::Second:
    case Fn::Quarter:
    case Fn::Dow:
      return calendar_field(first, *fn);
    case Fn::AgeDays:
      if (first == nullptr) return nullptr;
      return age_value(*first, 86400);
    case Fn::AgeHours:
      if (first == nullptr) return nullptr;
      return age_value(*first, 3600);
    case Fn::DateTrunc: {
      // The unit comes first and the time second, so `text` holds the unit here.
      const std::string* when = text_arg(args, 1);
      if (text == nullptr || when == nullptr) return nullptr;
      auto out = date_trunc_text(*text, *when);
      if (!out) return nullptr;
      return std::move(*out);
    }
    case Fn::Now:
      return format_rfc3339(utc_now());
    case Fn::UuidV4:
      return uuid4_text();
    case Fn::UuidV5: {
      const std::string* name_text = text_arg(args, 1);
      if (text == nullptr || name_text == nullptr) return nullptr;
      return uuid5_text(*text, *name_text);
    }
  }
  // Every case above returns, so this is reached only if `fn` holds a value without a case, for
  // example an enumerator added without one.
  return nullptr;
}

}  // namespace quendal
