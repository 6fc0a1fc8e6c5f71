// Key texts of JSON values; see json_key.h.
#include "common/json_key.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "common/json_string_run.h"
#include "common/json_writer.h"

namespace quendal::json {
namespace {

// The bounds of the 64-bit integers: an integral double in
// [-2^63, 2^64) equals exactly one of them.
constexpr double kTwoTo64 = 18446744073709551616.0;
constexpr double kMinusTwoTo63 = -9223372036854775808.0;

// Where the string that opens at `pos` (its quote) ends, past its closing
// quote. Requires: the string is closed, as the writer writes it.
size_t string_end(std::string_view t, size_t pos) {
  size_t i = pos + 1;
  for (;;) {
    i = plain_run_end(t.data(), i, t.size());
    assert(i < t.size());
    if (t[i] == '"') return i + 1;
    i += t[i] == '\\' ? 2 : 1;
  }
}

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

void write_double_key(double d, std::string& out) {
  // The range tests are false for a NaN, and an infinity fails them too.
  if (d >= kMinusTwoTo63 && d < kTwoTo64 && std::trunc(d) == d) {
    if (d < 0) write_i64(static_cast<int64_t>(d), out);
    else write_u64(static_cast<uint64_t>(d), out);  // -0.0 gives "0"
    return;
  }
  write_f64(d, out);
}

namespace {

// Requires: n is a number.
void write_number_key(const Value& n, std::string& out) {
  assert(n.is_number());
  if (n.kind() == Kind::Float) write_double_key(*n.as_f64(), out);
  else if (n.kind() == Kind::Int) write_i64(*n.as_i64(), out);
  else write_u64(*n.as_u64(), out);
}

}  // namespace

void write_key(const Value& v, std::string& out) { write_with_numbers(v, out, write_number_key); }

std::string key_text(const Value& v) {
  std::string out;
  write_key(v, out);
  return out;
}

void append_key_of_written(std::string_view written, std::string& out) {
  // Hot loop of DISTINCT over rows kept as text: runs of bytes are copied
  // whole. An integer the writer wrote is its own key, and so is a float
  // token with a fraction; a plain integral float ("3.0") loses its ".0",
  // and only a float with a positive exponent (1e+16 and up) is read.
  size_t copied = 0, i = 0;
  const size_t n = written.size();
  auto replace = [&](size_t start, size_t end, auto&& write) {
    out.append(written.data() + copied, start - copied);
    write();
    copied = end;
  };
  while (i < n) {
    const char c = written[i];
    if (c == '"') {
      i = string_end(written, i);
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    const size_t start = i;
    size_t dot = std::string_view::npos, exp = std::string_view::npos;
    for (; i < n && is_number_byte(written[i]); ++i) {
      if (written[i] == '.') dot = i;
      if (written[i] == 'e' || written[i] == 'E') exp = i;
    }
    std::string_view token = written.substr(start, i - start);
    if (exp == std::string_view::npos) {
      if (dot == std::string_view::npos || !token.ends_with(".0")) continue;
      token.remove_suffix(2);
      replace(start, i, [&] { out.append(token == "-0" ? std::string_view("0") : token); });
    } else if (written[exp + 1] != '-') {
      double d = 0;
      [[maybe_unused]] auto parsed = std::from_chars(token.data(), token.data() + token.size(), d);
      assert(parsed.ec == std::errc() && parsed.ptr == token.data() + token.size());
      replace(start, i, [&] { write_double_key(d, out); });
    }
  }
  out.append(written.data() + copied, n - copied);
}

}  // namespace quendal::json
