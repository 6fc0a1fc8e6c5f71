// Typed field readers of the JSON forms of fixed records.
#include "common/json_fields.h"

#include <cmath>
#include <limits>

namespace quendal::json_fields {

Result<std::string_view> read_name(Reader& r, std::string& scratch) {
  if (r.peek() == '"') {
    // Plain ASCII up to the closing quote: no escapes to decode, no UTF-8
    // to check, so the bytes of the text are the name.
    std::string_view text = r.text();
    size_t start = r.position() + 1;
    size_t end = start;
    while (end < text.size()) {
      unsigned char b = static_cast<unsigned char>(text[end]);
      if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80) break;
      ++end;
    }
    if (end < text.size() && text[end] == '"') {
      r.seek(end + 1);
      return text.substr(start, end - start);
    }
  }
  QD_ASSIGN_OR_RETURN(scratch, r.string());
  return std::string_view(scratch);
}

Error wrong_kind(Reader& r, std::string_view expected) {
  int c = r.peek();
  if (c == '[' || c == '{') {
    std::string m = "invalid type: ";
    m.append(c == '[' ? "sequence" : "map").append(", expected ").append(expected);
    return r.peek_error(m);
  }
  auto v = r.value();
  if (!v.ok()) return std::move(v).error();
  return r.invalid_type(*v, expected);
}

Error unknown_variant(const Reader& r, std::string_view name,
                      std::span<const std::string_view> names) {
  std::string m = "unknown variant `";
  m.append(name).append("`, expected one of ");
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) m.append(", ");
    m.push_back('`');
    m.append(names[i]);
    m.push_back('`');
  }
  return r.error(m);
}

Fields& Fields::f32s(const std::vector<float>& values) {
  separate();
  out_.push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out_.push_back(',');
    json::write_f32(values[i], out_);
  }
  out_.push_back(']');
  return *this;
}

Error overlong_array(Reader& r, size_t read, size_t expected) {
  size_t n = read;
  for (bool more = true; more; ) {
    ++n;
    if (auto skipped = r.skip_value(); !skipped.ok()) return std::move(skipped).error();
    auto next = r.next_element(false);
    if (!next.ok()) return std::move(next).error();
    more = *next;
  }
  std::string m = "invalid length " + std::to_string(n) + ", expected " + std::to_string(expected);
  m.append(expected == 1 ? " element in sequence" : " elements in sequence");
  return r.error(m);
}

std::string with_elements(std::string_view expected, size_t n) {
  std::string s(expected);
  s.append(" with ").append(std::to_string(n)).append(n == 1 ? " element" : " elements");
  return s;
}

Result<json::Value> read_number(Reader& r, std::string_view type, bool* negative) {
  const int c = r.peek();
  if (c != '-' && (c < '0' || c > '9')) return wrong_kind(r, type);
  if (negative != nullptr) *negative = c == '-';
  return r.number();
}

Result<uint64_t> unsigned_value(Reader& r, const json::Value& v, int bits, std::string_view type) {
  // Integers come out of the reader exactly (never through a float); a
  // number too large for 64 bits comes out as a float and is refused here.
  if (v.kind() == json::Kind::UInt) {
    uint64_t u = *v.as_u64();
    if (bits == 64 || u <= (uint64_t{1} << bits) - 1) return u;
    return r.invalid_value(v, type);
  }
  if (v.kind() == json::Kind::Int) return r.invalid_value(v, type);
  return r.invalid_type(v, type);
}

Result<uint64_t> read_unsigned(Reader& r, int bits, std::string_view type) {
  QD_ASSIGN_OR_RETURN(json::Value v, read_number(r, type));
  return unsigned_value(r, v, bits, type);
}

Result<uint64_t> read_unsigned_exact(Reader& r, int bits, std::string_view type) {
  const int c = r.peek();
  const size_t start = r.position();
  auto u = read_unsigned(r, bits, type);
  // A streaming window that moved while the number was read no longer
  // holds its text; the plain refusal stands then.
  if (u.ok() || (c != '-' && (c < '0' || c > '9')) || start > r.position()) return u;
  std::string_view written = r.text().substr(start, r.position() - start);
  if (written.find_first_of(".eE") != std::string_view::npos) return u;
  std::string m = "invalid value: integer `";
  m.append(written).append("`, expected ").append(type);
  return r.error(m);
}

Result<double> read_f64(Reader& r) {
  QD_ASSIGN_OR_RETURN(json::Value v, read_number(r, "f64"));
  return *v.as_f64();
}

Result<float> read_f32(Reader& r) {
  QD_ASSIGN_OR_RETURN(json::Value v, read_number(r, "f32"));
  // Integers are rounded once, straight to the nearest 32-bit float (no
  // 64-bit integer lies beyond the float range). A float beyond the range
  // has no finite 32-bit form and is refused, so that every plan read
  // writes back to a text that reads again.
  switch (v.kind()) {
    case json::Kind::UInt: return static_cast<float>(*v.as_u64());
    case json::Kind::Int: return static_cast<float>(*v.as_i64());
    default: break;
  }
  // From halfway between the largest float and the next power of two on,
  // rounding to nearest gives infinity; below that, a value past the
  // largest float rounds to it.
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr double kOverflow = kMax + 0x1p103;
  double d = *v.as_f64();
  if (!(std::fabs(d) < kOverflow)) return r.invalid_value(v, "a finite f32");
  if (std::fabs(d) > kMax) return static_cast<float>(std::copysign(kMax, d));
  return static_cast<float>(d);
}

Result<bool> read_bool(Reader& r) {
  int c = r.peek();
  if (c != 't' && c != 'f') return wrong_kind(r, "a boolean");
  // The whole word in place; anything else goes the long way for its error.
  std::string_view rest = r.text().substr(r.position());
  if (rest.starts_with("true")) {
    r.seek(r.position() + 4);
    return true;
  }
  if (rest.starts_with("false")) {
    r.seek(r.position() + 5);
    return false;
  }
  QD_ASSIGN_OR_RETURN(json::Value v, r.literal());
  return v.as_bool();
}

Status read_f64_into(Reader& r, double& out) {
  QD_ASSIGN_OR_RETURN(out, read_f64(r));
  return {};
}

Status read_bool_into(Reader& r, bool& out) {
  QD_ASSIGN_OR_RETURN(out, read_bool(r));
  return {};
}

Status read_string_into(Reader& r, std::string& out) {
  if (r.peek() != '"') return wrong_kind(r, "a string");
  std::string scratch;
  QD_ASSIGN_OR_RETURN(std::string_view s, read_name(r, scratch));
  if (s.data() == scratch.data()) out = std::move(scratch);
  else out.assign(s);
  return {};
}

Status read_f32_list_into(Reader& r, std::vector<float>& out) {
  return read_sequence(r, [&]() -> Status {
    QD_ASSIGN_OR_RETURN(float f, read_f32(r));
    out.push_back(f);
    return {};
  });
}

Status expect_colon(Reader& r) {
  int c = r.peek();
  if (c == ':') {
    r.bump();
    return {};
  }
  if (c == -1) return r.error("EOF while parsing an object");
  return r.peek_error("expected `:`");
}

Status close_variant_object(Reader& r) {
  int c = r.peek();
  if (c == '}') {
    r.bump();
    return {};
  }
  if (c == -1) return r.error("EOF while parsing an object");
  if (c == ',') return r.peek_error("expected `}` after the only member of a variant");
  return r.peek_error("expected `}`");
}

Status close_fixed_array(Reader& r) {
  QD_ASSIGN_OR_RETURN(bool more, r.next_element(false));
  if (more) return r.peek_error("trailing characters");
  return {};
}

Result<int> read_unit_variant(Reader& r, std::span<const std::string_view> names,
                              std::string_view what) {
  int c = r.peek();
  if (c == '"') {
    std::string scratch;
    QD_ASSIGN_OR_RETURN(std::string_view name, read_name(r, scratch));
    int i = find_name(names, name);
    if (i < 0) return unknown_variant(r, name, names);
    return i;
  }
  if (c != '{') return wrong_kind(r, what);
  QD_TRY(r.enter());
  r.bump();
  QD_ASSIGN_OR_RETURN(bool more, r.next_member(true));
  if (!more) return r.error("expected a variant name as the only member");
  std::string scratch;
  QD_ASSIGN_OR_RETURN(std::string_view name, read_name(r, scratch));
  int i = find_name(names, name);
  if (i < 0) return unknown_variant(r, name, names);
  QD_TRY(expect_colon(r));
  if (r.peek() != 'n') return wrong_kind(r, "unit");
  QD_TRY(r.literal());
  QD_TRY(close_variant_object(r));
  r.leave();
  return i;
}

}  // namespace quendal::json_fields
