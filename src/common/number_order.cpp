// The exact comparisons: integers widened to 128 bits, a double split into
// its integral part (exact in 128 bits below 2^64) and its fraction.
#include "common/number_order.h"

#include <cassert>
#include <cmath>

namespace quendal::json {
namespace {

using Wide = __int128;

// Requires: v is an integer.
Wide wide_integer(const Value& v) {
  assert(v.is_integer());
  if (auto u = v.as_u64()) return static_cast<Wide>(*u);
  return static_cast<Wide>(*v.as_i64());
}

NumberOrder order_of(Wide a, Wide b) {
  return a < b ? NumberOrder::Less : b < a ? NumberOrder::Greater : NumberOrder::Equal;
}

NumberOrder order_of(double a, double b) {
  if (a < b) return NumberOrder::Less;
  if (b < a) return NumberOrder::Greater;
  if (a == b) return NumberOrder::Equal;
  return NumberOrder::Unordered;
}

// Every 64-bit integer lies strictly between these two doubles' neighbours:
// -2^63 is the least signed value and 2^64 is past the greatest unsigned.
constexpr double kTwoTo64 = 18446744073709551616.0;
constexpr double kMinusTwoTo63 = -9223372036854775808.0;

NumberOrder integer_to_double(Wide a, double b) {
  if (std::isnan(b)) return NumberOrder::Unordered;
  if (b >= kTwoTo64) return NumberOrder::Less;
  if (b < kMinusTwoTo63) return NumberOrder::Greater;
  double whole = std::trunc(b);
  NumberOrder o = order_of(a, static_cast<Wide>(whole));
  if (o != NumberOrder::Equal) return o;
  double fraction = b - whole;
  return fraction > 0 ? NumberOrder::Less : fraction < 0 ? NumberOrder::Greater : NumberOrder::Equal;
}

NumberOrder flipped(NumberOrder o) {
  switch (o) {
    case NumberOrder::Less: return NumberOrder::Greater;
    case NumberOrder::Greater: return NumberOrder::Less;
    case NumberOrder::Equal: return NumberOrder::Equal;
    case NumberOrder::Unordered: return NumberOrder::Unordered;
  }
  return o;
}

bool arrays_equal_by_value(const Array& a, const Array& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!equal_by_value(a[i], b[i])) return false;
  return true;
}

// Members are held sorted by name, so equal objects pair up in order.
bool objects_equal_by_value(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
    if (ia->first != ib->first || !equal_by_value(ia->second, ib->second)) return false;
  return true;
}

}  // namespace

NumberOrder compare_number_to_double(const Value& a, double b) {
  assert(a.is_number());
  if (a.is_float()) return order_of(*a.as_f64(), b);
  return integer_to_double(wide_integer(a), b);
}

NumberOrder compare_numbers_exact(const Value& a, const Value& b) {
  assert(a.is_number() && b.is_number());
  if (b.is_float()) return compare_number_to_double(a, *b.as_f64());
  if (a.is_float()) return flipped(integer_to_double(wide_integer(b), *a.as_f64()));
  return order_of(wide_integer(a), wide_integer(b));
}

bool equal_by_value(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) return compare_numbers_exact(a, b) == NumberOrder::Equal;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Array: return arrays_equal_by_value(a.as_array(), b.as_array());
    case Kind::Object: return objects_equal_by_value(a.as_object(), b.as_object());
    case Kind::Null:
    case Kind::Bool:
    case Kind::Int:
    case Kind::UInt:
    case Kind::Float:
    case Kind::String: return a == b;
  }
  return false;
}

}  // namespace quendal::json
