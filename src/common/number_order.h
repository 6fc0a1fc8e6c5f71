// The exact order of two JSON numbers, and JSON equality with numbers
// taken by value. A document may hold a signed or unsigned 64-bit integer
// or a double; converting both sides to doubles before comparing rounds
// every integer past 2^53, so two different ids compare equal and a range
// misses its neighbours. Here an integer meets a double without rounding
// either: the double's integral part is compared as a 128-bit integer and
// its fraction breaks a tie. So 3 equals 3.0, -0.0 equals 0, 2^62 is less
// than 2^62 + 1, and a NaN is unordered against every number.
//
// What is stored and how a value is written back keep the kinds apart
// (json::Value's operator== still says 1 != 1.0): these are the rules of
// the query layer's comparisons, de-duplication and grouping.
#pragma once

#include <cstdint>

#include "common/json_value.h"

namespace quendal::json {

enum class NumberOrder : uint8_t { Less, Equal, Greater, Unordered };

// Requires: both are numbers. Unordered exactly when one is a NaN.
NumberOrder compare_numbers_exact(const Value& a, const Value& b);

// A number against a double, as above. Requires: a is a number.
NumberOrder compare_number_to_double(const Value& a, double b);

// Structural equality, except that two numbers are equal when their exact
// values are, at any depth (so [1, 2] equals [1.0, 2.0]). A NaN equals
// nothing, as under operator==.
bool equal_by_value(const Value& a, const Value& b);

}  // namespace quendal::json
