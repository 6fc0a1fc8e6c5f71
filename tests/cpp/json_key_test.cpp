// Key texts: two values share one exactly when they are equal with their
// numbers taken by value, at any depth; integers that share a double keep
// two keys; and the key read off a value's written text is the key of the
// value itself.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "common/json_key.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/number_order.h"

using namespace quendal;

namespace {

json::Value read(const char* text) { return *json::parse(text); }

struct KeyPair {
  const char* a;
  const char* b;
  bool same;
};

class KeyTextPairs : public ::testing::TestWithParam<KeyPair> {};

TEST_P(KeyTextPairs, ShareAKeyExactlyWhenEqualByValue) {
  const auto& c = GetParam();
  json::Value a = read(c.a), b = read(c.b);
  EXPECT_EQ(json::key_text(a) == json::key_text(b), c.same) << c.a << " vs " << c.b;
  EXPECT_EQ(json::equal_by_value(a, b), c.same) << c.a << " vs " << c.b;
}

INSTANTIATE_TEST_SUITE_P(
    Neighbours, KeyTextPairs,
    ::testing::Values(
        // Integers and integral doubles of one value, at the ends of both
        // 64-bit ranges too.
        KeyPair{"3", "3.0", true}, KeyPair{"0", "-0.0", true}, KeyPair{"0.0", "-0.0", true},
        KeyPair{"-3", "-3.0", true}, KeyPair{"1e2", "100", true},
        KeyPair{"9007199254740992", "9007199254740992.0", true},
        KeyPair{"9223372036854775808", "9223372036854775808.0", true},
        KeyPair{"-9223372036854775808", "-9223372036854775808.0", true},
        KeyPair{"18446744073709549568", "18446744073709549568.0", true},
        // Neighbours that one double would merge stay apart.
        KeyPair{"9007199254740993", "9007199254740992.0", false},
        KeyPair{"4611686018427387904", "4611686018427387905", false},
        KeyPair{"18446744073709551615", "18446744073709551614", false},
        KeyPair{"9223372036854775807", "9223372036854775808", false},
        // Past 2^64 a double's key is its float text, never an integer's.
        KeyPair{"18446744073709551615", "18446744073709551616.0", false},
        KeyPair{"-9223372036854775808", "-9223372036854777856.0", false},
        KeyPair{"1e20", "100000000000000000000.0", true},
        KeyPair{"3", "3.5", false}, KeyPair{"3", "\"3\"", false}, KeyPair{"0", "false", false},
        KeyPair{"0", "null", false},
        // Nested numbers.
        KeyPair{"[1, 2]", "[1.0, 2.0]", true}, KeyPair{"{\"a\": [3], \"b\": -0.0}", "{\"b\": 0, \"a\": [3.0]}", true},
        KeyPair{"[4611686018427387904]", "[4611686018427387905]", false},
        KeyPair{"[1, 2]", "[2, 1]", false}, KeyPair{"{\"a\": 1}", "{\"b\": 1}", false}));

// An integer's key is digits and a sign; these doubles equal no integer.
TEST(KeyText, DoublesBeyondTheIntegersHaveNoIntegerKey) {
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(), 1e300, 0x1p64, -0x1p64, 0.5}) {
    std::string key = json::key_text(json::Value(d));
    EXPECT_NE(key.find_first_not_of("-0123456789"), std::string::npos) << key;
  }
}

class KeyOfWritten : public ::testing::TestWithParam<const char*> {};

TEST_P(KeyOfWritten, AgreesWithTheValuesKey) {
  json::Value v = read(GetParam());
  std::string from_text = "~";
  json::append_key_of_written(json::to_string(v), from_text);
  EXPECT_EQ(from_text, "~" + json::key_text(v)) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(
    WrittenTexts, KeyOfWritten,
    ::testing::Values("3.0", "-0.0", "0.5", "-1500.0", "0.00125", "1e16", "-1.5e17", "1e20", "1.5e-7",
                      "18446744073709549568.0", "1.8446744073709552e19", "18446744073709551615", "-9223372036854775808",
                      "9223372036854775808.0", "{\"a\":3.0,\"b\":\"x 1.0 \\\"2.0\\\" e\",\"c\":[1.0,-2.5,true,null]}",
                      "{\"\\u00e9t\\u00e9 3.0\":3.0,\"n\":-1e+300}", "\"1.0\"", "[]", "{}", "false"));

}  // namespace
