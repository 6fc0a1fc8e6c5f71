// Compact JSON writing. Floats take the shortest digits that read back to
// the same number (std::to_chars) and are then laid out in plain or
// scientific notation by the decimal exponent of their first digit.
#include "common/json_writer.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/json_string_run.h"

namespace quendal::json {
namespace {

// Lays out the shortest significand digits `digits` (no leading or trailing
// zeros) with first-digit exponent `exp`, plain when exp lies in [lo, hi].
void layout_float(std::string_view digits, int exp, int lo, int hi, std::string& out) {
  const int n = static_cast<int>(digits.size());
  if (exp >= lo && exp <= hi) {
    if (exp >= n - 1) {
      out.append(digits);
      out.append(static_cast<size_t>(exp - n + 1), '0');
      out.append(".0");
    } else if (exp >= 0) {
      out.append(digits.substr(0, exp + 1));
      out.push_back('.');
      out.append(digits.substr(exp + 1));
    } else {
      out.append("0.");
      out.append(static_cast<size_t>(-exp - 1), '0');
      out.append(digits);
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits.substr(1));
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, exp < 0 ? -exp : exp);
  out.append(buf, r.ptr);
}

// Splits the scientific text of to_chars ("d.ddde+XX") into its digits and
// exponent, and lays them out.
template <typename F>
void write_float(F v, int lo, int hi, std::string& out) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  if (std::signbit(v)) {
    out.push_back('-');
    v = -v;
  }
  if (v == 0) {
    out.append("0.0");
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = sci.find('e');
  char digits[32];
  size_t n = 0;
  for (size_t i = 0; i < e; ++i)
    if (sci[i] != '.') digits[n++] = sci[i];
  while (n > 1 && digits[n - 1] == '0') --n;
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  layout_float(std::string_view(digits, n), exp, lo, hi, out);
}

}  // namespace

void write_f64(double d, std::string& out) { write_float(d, -5, 15, out); }
void write_f32(float f, std::string& out) { write_float(f, -6, 12, out); }

std::string f64_text(double d) {
  std::string s;
  write_f64(d, s);
  return s;
}

std::string f32_text(float f) {
  std::string s;
  write_f32(f, s);
  return s;
}

void write_i64(int64_t i, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void write_u64(uint64_t u, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, r.ptr);
}

bool is_plain_string(std::string_view s) {
  // Plain ASCII runs pass a word at a time; from a non-ASCII byte on (also
  // plain here), byte by byte.
  const size_t ascii_end = plain_run_end(s.data(), 0, s.size());
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(ascii_end), s.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\';
  });
}

void write_string(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Most strings (names, slugs) need no escape: one check, one copy.
  if (is_plain_string(s)) {
    const size_t at = out.size();
    out.resize(at + s.size() + 2);
    out[at] = '"';
    std::memcpy(out.data() + at + 1, s.data(), s.size());
    out[at + s.size() + 1] = '"';
    return;
  }
  out.push_back('"');
  size_t start = 0;
  // Copies runs of plain bytes whole; only quotes, backslashes and control
  // characters are escaped, everything else (UTF-8 included) stays as is.
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

namespace {

// The compact text of v, each number's text appended by number(v, out).
template <typename Number>
void write_tree(const Value& v, std::string& out, const Number& number) {
  switch (v.kind()) {
    case Kind::Null: out.append("null"); break;
    case Kind::Bool: out.append(v.as_bool() ? "true" : "false"); break;
    case Kind::Int:
    case Kind::UInt:
    case Kind::Float: number(v, out); break;
    case Kind::String: write_string(v.as_string(), out); break;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_tree(item, out, number);
      }
      out.push_back(']');
      break;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(key, out);
        out.push_back(':');
        write_tree(item, out, number);
      }
      out.push_back('}');
      break;
    }
  }
}

// A number in its own kind's form; a type of its own, so that `write`
// calls it directly.
struct AsStored {
  // Requires: v is a number.
  void operator()(const Value& v, std::string& out) const {
    assert(v.is_number());
    if (v.kind() == Kind::Int) write_i64(*v.as_i64(), out);
    else if (v.kind() == Kind::UInt) write_u64(*v.as_u64(), out);
    else write_f64(*v.as_f64(), out);
  }
};

}  // namespace

void write(const Value& v, std::string& out) { write_tree(v, out, AsStored{}); }

void write_with_numbers(const Value& v, std::string& out, NumberText number) { write_tree(v, out, number); }

std::string to_string(const Value& v) {
  std::string s;
  write(v, s);
  return s;
}

}  // namespace quendal::json
