// The key of an ordered field index: the value of one top-level member of a
// node, reduced to what an index can order. Null, booleans, numbers and
// texts have a key; arrays and objects have none, so a node whose member
// holds one is left out of the index.
//
// Keys order first by kind (every Null < every Bool < every Number < every
// Str), then within their kind: false < true; numbers by the IEEE 754 total
// order (-NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN); texts by
// their UTF-8 bytes, a prefix first. Integer and float JSON numbers of the
// same value make the same key.
//
// The key of a JSON value never holds -0.0: a negative zero is taken as
// +0.0, since the per-node test of the query pipeline finds the two equal,
// and an index must answer as that test does. The order itself still tells
// them apart, for keys made by hand.
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/json_value.h"

namespace quendal {

struct IndexKey {
  struct Null {};
  struct Bool { bool value = false; };
  struct Number { double value = 0.0; };
  struct Str { std::string value; };
  using Kind = std::variant<Null, Bool, Number, Str>;

  Kind kind;

  // The key of a number: -0.0 becomes +0.0.
  static IndexKey number(double value);
};

// The order of keys described above.
std::strong_ordering operator<=>(const IndexKey& a, const IndexKey& b);
inline bool operator==(const IndexKey& a, const IndexKey& b) { return (a <=> b) == 0; }

// The key of a JSON value; none for an array or an object. Unsigned and
// signed integers become the nearest double.
std::optional<IndexKey> index_key_of(const json::Value& value);
// The key a query value probes an index with: index_key_of, so that a
// probe finds exactly what a build filed (-0.0 as +0.0 included).
inline std::optional<IndexKey> field_key_from_value(const json::Value& value) { return index_key_of(value); }

// Whether a number key may stand for several numbers. Every integer of
// magnitude 2^53 or more is filed under its nearest double, and doubles
// there are integers spaced 2 or more apart, so such a key may hold
// integers of different values (and a double such as 2^60 meets the
// integers that round to it). Below 2^53 a key holds one value only: its
// integers and floats are all exactly that double.
inline bool number_key_is_shared(double key) { return key >= 0x1p53 || key <= -0x1p53; }

// The total-order rank of a double: its bits with the low 63 inverted when
// the sign bit is set, compared as a signed integer.
inline int64_t number_rank(double value) {
  int64_t bits = std::bit_cast<int64_t>(value);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

}  // namespace quendal
