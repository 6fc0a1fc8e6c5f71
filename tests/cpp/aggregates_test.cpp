// Aggregate accumulators fed row by row: each function over a list of
// member values (absent members included), and the edge values that must
// come out as null rather than as a number.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "query/rows/aggregates.h"

using namespace quendal;
using namespace quendal::query;

namespace {

struct AggCase {
  const char* function;
  const char* field;
  // One payload per row, as JSON text.
  std::vector<const char*> rows;
  const char* expected;  // JSON text of agg_finish
};

class AggregateTest : public ::testing::TestWithParam<AggCase> {};

TEST_P(AggregateTest, FinishesToExpectedValue) {
  const AggCase& c = GetParam();
  AggAccumulator acc = agg_init(c.function, c.field);
  for (const char* row : c.rows) {
    auto payload = json::parse(row);
    ASSERT_TRUE(payload.ok()) << row;
    agg_update(acc, *payload);
  }
  EXPECT_EQ(json::to_string(agg_finish(acc)), c.expected);
}

const std::vector<const char*> kThreeXNothing = {R"({"v":3})", R"({"v":"x"})", "{}"};
const std::vector<const char*> kNoNumbers = {R"({"v":true})", R"({"v":null})", R"({"v":[1]})", "{}"};

INSTANTIATE_TEST_SUITE_P(
    Functions, AggregateTest,
    ::testing::Values(
        AggCase{"SUM", "v", kThreeXNothing, "3.0"}, AggCase{"AVG", "v", kThreeXNothing, "3.0"},
        AggCase{"MIN", "v", kThreeXNothing, "3.0"}, AggCase{"MAX", "v", kThreeXNothing, R"("x")"},
        AggCase{"COUNT", "v", kThreeXNothing, "2"}, AggCase{"COUNT", "*", kThreeXNothing, "3"},
        AggCase{"COUNTD", "v", kThreeXNothing, "2"},
        // Nothing numeric: SUM is 0.0, the others null; null, true and
        // arrays are counted by COUNT(v) except null.
        AggCase{"SUM", "v", kNoNumbers, "0.0"}, AggCase{"AVG", "v", kNoNumbers, "null"},
        AggCase{"MIN", "v", kNoNumbers, "null"}, AggCase{"MAX", "v", kNoNumbers, "null"},
        AggCase{"COUNT", "v", kNoNumbers, "2"},
        AggCase{"AVG", "v", {R"({"v":1})", R"({"v":2})"}, "1.5"},
        AggCase{"SUM", "v", {R"({"v":2})", R"({"v":4})"}, "6.0"},
        // Overflow to infinity is no number.
        AggCase{"SUM", "v", {R"({"v":1e308})", R"({"v":1e308})"}, "null"},
        AggCase{"AVG", "v", {R"({"v":1e308})", R"({"v":1e308})"}, "null"},
        // Texts keep their quotes: 1 and "1" are two values. Numbers count
        // by value: 1 and 1.0 are one, 2^62 and 2^62 + 1 two.
        AggCase{"COUNTD", "city", {R"({"city":"a"})", R"({"city":"a"})", R"({"city":"b"})", R"({"city":null})", "{}"}, "2"},
        AggCase{"COUNTD", "v", {R"({"v":1})", R"({"v":2})", R"({"v":"1"})", R"({"v":1.0})"}, "3"},
        AggCase{"COUNTD", "v",
                {R"({"v":4611686018427387904})", R"({"v":4611686018427387905})", R"({"v":4611686018427387904.0})",
                 R"({"v":[1,-0.0]})", R"({"v":[1.0,0]})"},
                "3"},
        // Texts compare by bytes (so by code point), numbers below texts.
        AggCase{"MIN", "v", {R"({"v":"é"})", R"({"v":"z"})"}, R"("z")"},
        AggCase{"MAX", "v", {R"({"v":"é"})", R"({"v":"z"})"}, R"("é")"},
        AggCase{"MIN", "v", {R"({"v":"a"})", R"({"v":-1})"}, "-1.0"},
        AggCase{"MAX", "v", {R"({"v":-0.5})", R"({"v":-7})"}, "-0.5"},
        // Function names are matched upper-cased; unknown ones give null.
        AggCase{"sum", "v", {R"({"v":2})"}, "2.0"}, AggCase{"MEDIAN", "v", {R"({"v":2})"}, "null"},
        // A payload that is no object has no member.
        AggCase{"COUNT", "v", {"[1]", "5"}, "0"}, AggCase{"COUNT", "*", {"[1]", "5"}, "2"},
        AggCase{"COUNT", "*", {}, "0"}, AggCase{"SUM", "v", {}, "0.0"}));

TEST(AggSpecTest, ReadsFunctionFieldAndOutputName) {
  auto call = agg_spec_of("__AGG__COUNT__*");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->function, "COUNT");
  EXPECT_EQ(call->field, "*");
  EXPECT_EQ(call->output_name, "count");
  call = agg_spec_of(std::string("__AS__total\x01__AGG__SUM__price"));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->function, "SUM");
  EXPECT_EQ(call->field, "price");
  EXPECT_EQ(call->output_name, "total");
  EXPECT_EQ(agg_spec_of_text("__AGG__COUNT").field, "*");
  EXPECT_FALSE(agg_spec_of("price"));
}

}  // namespace
