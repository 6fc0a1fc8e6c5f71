// The value of one cell of a fast attribute column, as aggregates over
// edge attributes read it: booleans, integers below 2^53, other floats,
// and the cells that hold nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "common/json_writer.h"
#include "storage/edge_store.h"

using namespace quendal;

namespace {

TEST(FastLaneValue, CellsReadAsTheirJsonValues) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    bool is_bool;
    double cell;
    std::optional<std::string> json;  // none: no value
  };
  const Case cases[] = {
      {true, 0.0, "false"},
      {true, 2.0, "true"},
      {true, kNaN, std::nullopt},
      {false, 3.0, "3"},
      {false, -3.0, "-3"},
      {false, 0.0, "0"},
      {false, -0.0, "-0.0"},
      {false, 3.5, "3.5"},
      {false, 9007199254740991.0, "9007199254740991"},
      {false, 9007199254740992.0, "9007199254740992.0"},
      {false, kInf, std::nullopt},
      {false, -kInf, std::nullopt},
      {false, kNaN, std::nullopt},
  };
  for (const Case& c : cases) {
    FastLaneColumn column{{c.cell}, c.is_bool};
    std::optional<json::Value> v = fast_lane_value(column, 0);
    ASSERT_EQ(v.has_value(), c.json.has_value()) << c.cell;
    if (v) {
      EXPECT_EQ(json::to_string(*v), *c.json) << c.cell;
      EXPECT_EQ(v->is_float(), c.json->find('.') != std::string::npos) << c.cell;
    }
  }
  EXPECT_EQ(fast_lane_value(FastLaneColumn{{1.0}, false}, 1), std::nullopt);
}

}  // namespace
