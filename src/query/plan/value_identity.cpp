// Bitwise identity of JSON values and floats.
#include "query/plan/value_identity.h"

#include <bit>
#include <cstdint>

namespace quendal::query {

// Compares two JSON values by kind first and then by content, calling `identical` again for the
// elements of arrays and the members of objects. Doubles go through `same_bits`, which compares
// the stored bit patterns as integers instead of using the numeric rules of `==`. The functions
// share no state.
bool same_bits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

bool same_bits(float a, float b) {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

bool identical(const json::Value& a, const json::Value& b) {
  // The getters below read `b` by the kind of `a`, so this check must come first.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Kind::Null: return true;
    case json::Kind::Bool: return a.as_bool() == b.as_bool();
    case json::Kind::Int: return a.as_i64() == b.as_i64();
    case json::Kind::UInt: return a.as_u64() == b.as_u64();
    case json::Kind::Float: return same_bits(*a.as_f64(), *b.as_f64());
    case json::Kind::String: return a.as_string() == b.as_string();
    case json::Kind::Array: {
      const json::Array& x = a.as_array();
      const json::Array& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!identical(x[i], y[i])) return false;
      return true;
    }
    case json::Kind::Object: {
      const json::Object& x = a.as_object();
      const json::Object& y = b.as_object();
      if (x.size() != y.size()) return false;
      // The sizes are equal here, so testing `i` alone also bounds `j`; members are paired by
      // iteration order.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !identical(i->second, j->second)) return false;
      return true;
    }
  }
  return false;
}

}  // namespace quendal::query
