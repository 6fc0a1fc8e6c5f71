// Scalar field readers of the snapshot records.
#include "persist/snapshot_fields.h"

#include <cmath>
#include <limits>

namespace quendal::snapshot_fields {
namespace {

// The reader gives "-0" as the integer 0: with the sign seen before it,
// the snapshot records take it as the float -0.0.
bool is_negative_zero(bool negative, const json::Value& v) {
  return negative && (v.kind() == json::Kind::Int || v.kind() == json::Kind::UInt) && *v.as_i64() == 0;
}

// The nearest 32-bit float, ties to even; beyond the largest float by half
// a unit or more, the infinity of the sign (the cast alone is undefined out
// of range).
float narrow_to_f32(double d) {
  constexpr double kHalfwayToInfinity = 0x1.ffffffp127;
  constexpr double kLargest = std::numeric_limits<float>::max();
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  if (std::fabs(d) >= kHalfwayToInfinity) return std::signbit(d) ? -kInfinity : kInfinity;
  if (std::fabs(d) > kLargest) return static_cast<float>(std::copysign(kLargest, d));
  return static_cast<float>(d);
}

}  // namespace

Result<uint64_t> read_uint(Reader& r, int bits, std::string_view type) {
  bool negative = false;
  QD_ASSIGN_OR_RETURN(json::Value v, jf::read_number(r, type, &negative));
  if (is_negative_zero(negative, v)) return r.invalid_type(json::Value(-0.0), type);
  return jf::unsigned_value(r, v, bits, type);
}

Result<double> read_f64(Reader& r) {
  bool negative = false;
  QD_ASSIGN_OR_RETURN(json::Value v, jf::read_number(r, "f64", &negative));
  if (is_negative_zero(negative, v)) return -0.0;
  return *v.as_f64();
}

Result<float> read_f32(Reader& r) {
  bool negative = false;
  QD_ASSIGN_OR_RETURN(json::Value v, jf::read_number(r, "f32", &negative));
  if (is_negative_zero(negative, v)) return -0.0f;
  if (v.kind() == json::Kind::UInt) return static_cast<float>(*v.as_u64());
  if (v.kind() == json::Kind::Int) return static_cast<float>(*v.as_i64());
  return narrow_to_f32(*v.as_f64());
}

Result<bool> read_null(Reader& r) {
  if (r.peek() != 'n') return false;
  QD_TRY(r.literal());
  return true;
}

Status close_variant(Reader& r) {
  int c = r.peek();
  if (c == '}') {
    r.bump();
    return {};
  }
  if (c == -1) return r.error("EOF while parsing an object");
  return r.error("expected value");
}

Status variant_member_follows(Reader& r) {
  int c = r.peek();
  if (c == -1) return r.error("EOF while parsing an object");
  if (c == '}') return r.peek_error("expected value");
  if (c != '"') return r.peek_error("key must be a string");
  return {};
}

}  // namespace quendal::snapshot_fields
