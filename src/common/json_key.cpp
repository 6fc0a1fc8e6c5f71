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
  // whole; only a float token (one holding a '.' or an 'e', which an
  // integer the writer wrote never does) is read and written again.
  size_t copied = 0, i = 0;
  const size_t n = written.size();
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
    bool is_float = false;
    while (i < n && is_number_byte(written[i])) {
      is_float = is_float || written[i] == '.' || written[i] == 'e' || written[i] == 'E';
      ++i;
    }
    if (!is_float) continue;
    double d = 0;
    [[maybe_unused]] auto parsed = std::from_chars(written.data() + start, written.data() + i, d);
    assert(parsed.ec == std::errc() && parsed.ptr == written.data() + i);
    out.append(written.data() + copied, start - copied);
    write_double_key(d, out);
    copied = i;
  }
  out.append(written.data() + copied, n - copied);
}

}  // namespace quendal::json
