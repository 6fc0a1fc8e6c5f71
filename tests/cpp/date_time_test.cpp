// Date and time functions: fields taken in UTC, truncation and the written
// form, ages that never overflow, and the texts and numbers read as times.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "scalar/date_time.h"
#include "scalar/scalar_fn.h"

using namespace quendal;

namespace {

// The arguments are a JSON array in text and the result is the JSON text of the returned value, so
// a text result carries its own quotes in the table while numbers and null stand bare.
struct FnCase {
  const char* name;
  const char* args;
  const char* result;
};

// The cases run under the suite name Fields/DateFunction, so the plain TESTs below that also say
// DateFunction form a suite of their own and don't clash with this fixture.
class DateFunction : public ::testing::TestWithParam<FnCase> {};

// Comparing written JSON checks type and value at once: 0 for an unreadable text and null for a
// wrong argument can't pass for each other. The arguments must parse first, since the parsed value
// is dereferenced on the next step.
TEST_P(DateFunction, GivesItsValue) {
  const FnCase& c = GetParam();
  auto args = json::parse(c.args);
  ASSERT_TRUE(args.ok()) << c.args;
  EXPECT_EQ(json::to_string(eval_scalar_fn(c.name, args->as_array())), c.result) << c.name << c.args;
}

// 00:30 at +02:00 is 22:30 UTC on the day before, hence year 2023, month 12, day 31 and hour 22;
// 00:30 at -01:15 is 01:45, hence minute 45. DOW counts from Sunday as 0. A unit DATE_TRUNC
// doesn't know, such as week or x, truncates nothing but still moves the time to UTC. Fractions
// are written with 3, 6 or 9 digits, and digits past the ninth are cut. For the extreme ages, the
// largest int64 divided by 86400 gives 106751991167300 whole days.
INSTANTIATE_TEST_SUITE_P(
    Fields, DateFunction,
    ::testing::Values(
        // Fields come from the UTC instant, not the text's local time.
        FnCase{"YEAR", R"(["2024-01-01T00:30:00+02:00"])", "2023"},
        FnCase{"HOUR", R"(["2024-01-01T00:30:00+02:00"])", "22"},
        FnCase{"MONTH", R"(["2024-01-01T00:30:00+02:00"])", "12"},
        FnCase{"DAY", R"(["2024-01-01T00:30:00+02:00"])", "31"},
        FnCase{"MINUTE", R"(["2024-01-01T00:30:00-01:15"])", "45"},
        FnCase{"SECOND", R"(["2024-01-01T00:30:59.999Z"])", "59"},
        FnCase{"DOW", R"(["2024-01-07T12:00:00Z"])", "0"}, FnCase{"DOW", R"(["2024-01-08T12:00:00Z"])", "1"},
        FnCase{"QUARTER", R"(["2024-11-30T23:00:00Z"])", "4"},
        FnCase{"QUARTER", R"(["2024-04-01t00:00:00z"])", "2"},
        FnCase{"YEAR", R"(["2024-01-01 10:00:00Z"])", "2024"},
        // Only RFC 3339 is read: anything else is 0, a non-text null.
        FnCase{"YEAR", R"(["2024-01-01"])", "0"}, FnCase{"YEAR", R"(["2024-02-30T00:00:00Z"])", "0"},
        FnCase{"YEAR", R"(["2024-01-01T24:00:00Z"])", "0"},
        FnCase{"YEAR", R"(["2024-01-01T00:00:00Zx"])", "0"},
        FnCase{"YEAR", R"(["2024-01-01T00:00:00+0200"])", "0"},
        FnCase{"YEAR", R"(["2024-01-01T00:00:00."])", "0"}, FnCase{"YEAR", R"([2024])", "null"},
        FnCase{"MONTH", R"([])", "null"},
        // An offset at the ends of the range carries the year outside it.
        FnCase{"YEAR", R"(["0000-01-01T00:00:00+01:00"])", "-1"},
        FnCase{"YEAR", R"(["9999-12-31T23:30:00-01:00"])", "10000"},
        // DATE_TRUNC: unit in any case, output always UTC with +00:00.
        FnCase{"DATE_TRUNC", R"(["MONTH", "2024-05-17T10:30:00.5+02:00"])", R"("2024-05-01T00:00:00+00:00")"},
        FnCase{"DATE_TRUNC", R"(["week", "2024-05-17T10:30:00.5+02:00"])", R"("2024-05-17T08:30:00.500+00:00")"},
        FnCase{"DATE_TRUNC", R"(["second", "2024-05-17T10:30:15.25Z"])", R"("2024-05-17T10:30:15+00:00")"},
        FnCase{"DATE_TRUNC", R"(["year", "2024-05-17T10:30:15Z"])", R"("2024-01-01T00:00:00+00:00")"},
        FnCase{"DATE_TRUNC", R"(["Quarter", "2024-08-17T10:30:15Z"])", R"("2024-07-01T00:00:00+00:00")"},
        FnCase{"DATE_TRUNC", R"(["day", "2024-05-17T00:30:15+01:00"])", R"("2024-05-16T00:00:00+00:00")"},
        FnCase{"DATE_TRUNC", R"(["hour", "2024-05-17T10:30:15Z"])", R"("2024-05-17T10:00:00+00:00")"},
        FnCase{"DATE_TRUNC", R"(["minute", "2024-05-17T10:30:15Z"])", R"("2024-05-17T10:30:00+00:00")"},
        FnCase{"DATE_TRUNC", R"(["x", "2024-05-17T10:30:15.000001Z"])", R"("2024-05-17T10:30:15.000001+00:00")"},
        FnCase{"DATE_TRUNC", R"(["x", "2024-05-17T10:30:15.123456789123Z"])", R"("2024-05-17T10:30:15.123456789+00:00")"},
        FnCase{"DATE_TRUNC", R"(["day", "0000-01-01T00:30:00+01:00"])", R"("-0001-12-31T00:00:00+00:00")"},
        FnCase{"DATE_TRUNC", R"(["day", "9999-12-31T23:30:00-01:00"])", R"("+10000-01-01T00:00:00+00:00")"},
        FnCase{"DATE_TRUNC", R"(["day", "2024-05-17"])", "null"},
        FnCase{"DATE_TRUNC", R"([1, "2024-05-17T10:30:15Z"])", "null"},
        FnCase{"DATE_TRUNC", R"(["day"])", "null"},
        // Ages of extreme times saturate instead of overflowing.
        FnCase{"AGE_DAYS", R"([-1e300])", "106751991167300"},
        FnCase{"AGE_HOURS", R"([-1e300])", "2562047788015215"},
        FnCase{"AGE_DAYS", R"([null])", "null"}, FnCase{"AGE_DAYS", R"(["17/05/2024"])", "null"},
        FnCase{"AGE_DAYS", R"([])", "null"}));

// Division drops the remainder toward zero on both sides of now: 36 hours ahead is -1 day, where
// rounding down would give -2. The function reads the clock itself, later than the reading taken
// here, so the offsets stay clear of unit borders. The extra 60 seconds on the 3 hour case keep it
// at -3 even if a second passes; exactly 3 hours would then fall to -2.
TEST(DateFunction, AgesCountWholeUnitsTowardZero) {
  int64_t now = unix_now_seconds();
  struct {
    int64_t offset;
    const char* fn;
    int64_t expected;
  } cases[] = {{-36 * 3600, "AGE_DAYS", 1}, {36 * 3600, "AGE_DAYS", -1}, {12 * 3600, "AGE_DAYS", 0},
               {-90 * 60, "AGE_HOURS", 1}, {3 * 3600 + 60, "AGE_HOURS", -3}};
  for (const auto& c : cases) {
    // A negative offset lies in the past and so gives a positive age.
    std::vector<json::Value> args{json::Value(static_cast<long long>(now + c.offset))};
    EXPECT_EQ(eval_scalar_fn(c.fn, args).as_i64(), c.expected) << c.fn << " " << c.offset;
  }
  // A text time counts the same as its number of seconds.
  std::vector<json::Value> text{json::Value(format_rfc3339({now - 36 * 3600, 0}))};
  EXPECT_EQ(eval_scalar_fn("AGE_DAYS", text).as_i64(), 1);
  std::vector<json::Value> epoch{json::Value(0)};
  EXPECT_EQ(eval_scalar_fn("AGE_HOURS", epoch).as_i64(), unix_now_seconds() / 3600);
}

// The result is the first argument minus the second, held within int64. 100 minus the minimum lies
// above the maximum and stops there; -100 minus the maximum lies below the minimum and stops
// there. The last case shows that an ordinary later time simply gives a negative count.
TEST(DateFunction, ElapsedSecondsSaturate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(elapsed_seconds(100, kMin), kMax);
  EXPECT_EQ(elapsed_seconds(-100, kMax), kMin);
  EXPECT_EQ(elapsed_seconds(5, 7), -2);
}

// The name is accepted in lower case, and the one empty text argument doesn't keep the function
// from answering.
TEST(DateFunction, NowIsRfc3339InUtc) {
  json::Value v = eval_scalar_fn("now", std::vector<json::Value>{json::Value("")});
  ASSERT_TRUE(v.is_string());
  auto t = parse_rfc3339(v.as_string());
  ASSERT_TRUE(t.has_value()) << v.as_string();
  // Two clock readings are compared, so a gap of up to two seconds is allowed.
  EXPECT_NEAR(static_cast<double>(t->seconds), static_cast<double>(unix_now_seconds()), 2.0);
  // Parsing alone would also accept Z or another offset, so the written ending is checked
  // separately. The ASSERT above has already ruled out a text shorter than these six characters.
  EXPECT_EQ(v.as_string().substr(v.as_string().size() - 6), "+00:00");
}

// The value is a single JSON text, so time texts keep their inner quotes. An empty optional means
// that the value isn't a time, which stays distinct from 0, the epoch itself.
struct SecondsCase {
  const char* value;
  std::optional<int64_t> seconds;
};

class UnixSeconds : public ::testing::TestWithParam<SecondsCase> {};

TEST_P(UnixSeconds, ReadsNumbersAndTimeTexts) {
  auto v = json::parse(GetParam().value);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(value_to_unix_seconds(*v), GetParam().seconds) << GetParam().value;
}

// Fractions are dropped toward zero, so -1.9 gives -1, and numbers outside int64 stop at its ends.
// Texts are read more loosely than by YEAR: a bare date is midnight UTC, and a time without offset
// or seconds is taken as UTC. From 1715904000 for the date, 10:30 adds 37800 seconds, while 10:30
// at +02:00 is 08:30 UTC and adds 30600. Trailing characters and impossible days still give no
// value.
INSTANTIATE_TEST_SUITE_P(
    Values, UnixSeconds,
    ::testing::Values(SecondsCase{"1.9", 1}, SecondsCase{"-1.9", -1},
                      SecondsCase{"1e300", std::numeric_limits<int64_t>::max()},
                      SecondsCase{"-1e300", std::numeric_limits<int64_t>::min()},
                      SecondsCase{"18446744073709551615", std::numeric_limits<int64_t>::max()},
                      SecondsCase{"-5", -5}, SecondsCase{R"("2024-05-17")", 1715904000},
                      SecondsCase{R"("2024-05-17T10:30:00+02:00")", 1715934600},
                      SecondsCase{R"("2024-05-17T10:30:00")", 1715941800},
                      SecondsCase{R"("2024-05-17T10:30")", 1715941800},
                      SecondsCase{R"("2024-05-17 10:30:00")", 1715941800},
                      SecondsCase{R"("1969-12-31")", -86400},
                      SecondsCase{R"("17/05/2024")", std::nullopt}, SecondsCase{R"("2024-05-17x")", std::nullopt},
                      SecondsCase{R"("2024-02-30")", std::nullopt}, SecondsCase{R"("")", std::nullopt},
                      SecondsCase{"null", std::nullopt}, SecondsCase{"true", std::nullopt},
                      SecondsCase{"[1]", std::nullopt}));

}  // namespace
