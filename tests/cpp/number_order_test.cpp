// The exact order of JSON numbers: neighbouring integers that share a
// double, integers against doubles at the ends of both 64-bit ranges, zero
// signs and NaN; and equality by value through arrays and objects.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "common/json_reader.h"
#include "common/number_order.h"

using namespace quendal;
using json::NumberOrder;

namespace {

// Checks two comparison families on parsed JSON literals: the ordering of two numbers, and
// equality of whole values. Each table row holds two JSON texts and the expected answer, and the
// parameterized tests parse both texts and compare them in both argument orders. The texts stay
// strings until the test body runs, so the parser decides how each number is held, and "3" and
// "3.0" can reach the comparison in different forms. NaN and infinity have no JSON literal, so a
// separate plain test builds them as doubles.
struct OrderCase {
  const char* a;
  const char* b;
  NumberOrder expected;
};

// Dereferences the parse result unchecked, so every text in the tables must be valid JSON.
json::Value read(const char* text) { return *json::parse(text); }

class ExactNumberOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ExactNumberOrder, ComparesWithoutRoundingAndAgreesBothWays) {
  const auto& c = GetParam();
  json::Value a = read(c.a), b = read(c.b);
  EXPECT_EQ(json::compare_numbers_exact(a, b), c.expected) << c.a << " vs " << c.b;
  // Swapping the arguments turns Less into Greater and the reverse; Equal and Unordered read the
  // same from both sides and pass through.
  NumberOrder back = c.expected == NumberOrder::Less      ? NumberOrder::Greater
                     : c.expected == NumberOrder::Greater ? NumberOrder::Less
                                                          : c.expected;
  EXPECT_EQ(json::compare_numbers_exact(b, a), back) << c.b << " vs " << c.a;
}

// The large rows sit where converting to double would lose the answer. 9007199254740993 is 2^53 +
// 1 and rounds to 9007199254740992.0, so a comparison through double would say Equal where Greater
// is expected. Likewise 9223372036854775807 rounds up to 2^63 and 18446744073709551615 to 2^64,
// yet both must stay Less than those doubles. -9223372036854777856.0 is the next double below
// -2^63.
INSTANTIATE_TEST_SUITE_P(
    Neighbours, ExactNumberOrder,
    ::testing::Values(
        OrderCase{"3", "3.0", NumberOrder::Equal}, OrderCase{"0", "-0.0", NumberOrder::Equal},
        OrderCase{"-3", "-3.0", NumberOrder::Equal}, OrderCase{"3", "3.5", NumberOrder::Less},
        OrderCase{"-3", "-3.5", NumberOrder::Greater}, OrderCase{"-3", "-2.5", NumberOrder::Less},
        OrderCase{"9007199254740992", "9007199254740993", NumberOrder::Less},
        OrderCase{"9007199254740993", "9007199254740992.0", NumberOrder::Greater},
        OrderCase{"4611686018427387904", "4611686018427387905", NumberOrder::Less},
        OrderCase{"4611686018427387905", "4611686018427387904.0", NumberOrder::Greater},
        OrderCase{"1234567890123456788", "1234567890123456789", NumberOrder::Less},
        OrderCase{"9223372036854775807", "9223372036854775806", NumberOrder::Greater},
        OrderCase{"9223372036854775807", "9223372036854775808.0", NumberOrder::Less},
        OrderCase{"-9223372036854775808", "-9223372036854775807", NumberOrder::Less},
        OrderCase{"-9223372036854775808", "-9223372036854775808.0", NumberOrder::Equal},
        OrderCase{"-9223372036854775808", "-9223372036854777856.0", NumberOrder::Greater},
        OrderCase{"18446744073709551615", "18446744073709551614", NumberOrder::Greater},
        OrderCase{"18446744073709551615", "18446744073709551616.0", NumberOrder::Less},
        OrderCase{"18446744073709551615", "-1", NumberOrder::Greater},
        OrderCase{"18446744073709551615", "1e300", NumberOrder::Less},
        OrderCase{"-9223372036854775808", "-1e300", NumberOrder::Greater},
        OrderCase{"2.5", "2.25", NumberOrder::Greater}, OrderCase{"1e300", "1e300", NumberOrder::Equal}));

TEST(ExactNumberOrder, NanAndInfinityAgainstIntegers) {
  json::Value big = read("18446744073709551615"), neg = read("-9223372036854775808");
  double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  EXPECT_EQ(json::compare_number_to_double(big, inf), NumberOrder::Less);
  EXPECT_EQ(json::compare_number_to_double(neg, -inf), NumberOrder::Greater);
  EXPECT_EQ(json::compare_number_to_double(big, nan), NumberOrder::Unordered);
  // NaN is Unordered even against itself, so identical operands must not be short-cut to Equal.
  EXPECT_EQ(json::compare_numbers_exact(json::Value(nan), json::Value(nan)), NumberOrder::Unordered);
  EXPECT_EQ(json::compare_numbers_exact(json::Value(nan), big), NumberOrder::Unordered);
}

struct EqualCase {
  const char* a;
  const char* b;
  bool equal;
};

class EqualByValue : public ::testing::TestWithParam<EqualCase> {};

TEST_P(EqualByValue, NumbersByValueAtAnyDepth) {
  const auto& c = GetParam();
  EXPECT_EQ(json::equal_by_value(read(c.a), read(c.b)), c.equal) << c.a << " vs " << c.b;
  EXPECT_EQ(json::equal_by_value(read(c.b), read(c.a)), c.equal) << c.b << " vs " << c.a;
}

// The 2^62 pair shares one double, so elements inside an array need the exact comparison too. The
// last rows keep kinds apart: a string, a boolean or an empty array never equals a number or
// object that looks similar.
INSTANTIATE_TEST_SUITE_P(
    Values, EqualByValue,
    ::testing::Values(EqualCase{"[1, 2, 3]", "[1.0, 2.0, 3.0]", true}, EqualCase{"[1, 2]", "[1, 2, 3]", false},
                      EqualCase{R"({"a": [1, {"b": 2}]})", R"({"a": [1.0, {"b": 2.0}]})", true},
                      EqualCase{R"({"a": 1})", R"({"b": 1})", false},
                      EqualCase{"[4611686018427387904]", "[4611686018427387905]", false},
                      EqualCase{"\"1\"", "1", false}, EqualCase{"null", "null", true},
                      EqualCase{"true", "1", false}, EqualCase{"[]", "{}", false}));

}  // namespace
