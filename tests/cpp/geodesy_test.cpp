// Geodesic distances and geometry measures against known WGS84 figures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json_reader.h"
#include "geo/geodesy.h"
#include "geo/measures.h"

using namespace quendal;

namespace {

json::Value parse(const char* text) {
  // EXPECT is used because ASSERT can't be used in a function that returns a value. After a failed
  // parse the caller goes on with a default Value, and the test is already marked as failed.
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// Angles are in degrees with latitude first, the opposite of the order in GeoJSON positions.
struct VincentyCase {
  double lat1, lon1, lat2, lon2, metres;
};

class Vincenty : public ::testing::TestWithParam<VincentyCase> {};

TEST_P(Vincenty, MatchesReferenceGeodesics) {
  const VincentyCase& c = GetParam();
  EXPECT_NEAR(vincenty_distance(c.lat1, c.lon1, c.lat2, c.lon2), c.metres, 0.001);
}

// One degree along the equator is 111319.491 m, but one degree along the meridian from it is
// 110574.389 m, so the first two rows would expose swapped latitude and longitude. The last row is
// a pair of equal points.
INSTANTIATE_TEST_SUITE_P(Reference, Vincenty,
                         ::testing::Values(VincentyCase{0, 0, 0, 1, 111319.491},
                                           VincentyCase{0, 0, 1, 0, 110574.389},
                                           VincentyCase{-37.95103342, 144.42486789, -37.65282114, 143.92649553,
                                                        54972.271},
                                           VincentyCase{5, 5, 5, 5, 0}));

TEST(VincentyEdges, CoincidentAntipodalAndNaN) {
  EXPECT_EQ(vincenty_distance(12.5, -7.25, 12.5, -7.25), 0.0);
  // The comparison with 0.0 also accepts -0.0, so the sign bit is checked on its own.
  EXPECT_FALSE(std::signbit(vincenty_distance(12.5, -7.25, 12.5, -7.25)));
  // Does not converge: the 200th iterate, finite, about 0.5 % off.
  double antipodal = vincenty_distance(0, 0, 0, 180);
  EXPECT_TRUE(std::isfinite(antipodal));
  // The tolerance is one percent, about 200 km, which leaves room for the unconverged result.
  EXPECT_NEAR(antipodal, 20003931.46, 0.01 * 20003931.46);
  EXPECT_TRUE(std::isnan(vincenty_distance(std::nan(""), 0, 1, 1)));
  EXPECT_TRUE(std::isnan(vincenty_distance(0, 0, 1, std::nan(""))));
}

TEST(PointGeometryDistance, InsideEdgesAndSegmentEnds) {
  const Ring square{{0, 0}, {0, 1}, {1, 1}, {1, 0}, {0, 0}};
  // A point inside the ring has distance exactly 0, not the distance to the nearest edge.
  EXPECT_EQ(point_geometry_distance(0.5, 0.5, {square}), 0.0);
  EXPECT_NEAR(point_geometry_distance(0.5, 2, {square}), 111191, 1.0);
  const Ring segment{{0, 0}, {0, 2}};
  // Beyond the far end and before the start, the nearest end decides.
  EXPECT_NEAR(point_geometry_distance(0.5, 3, {segment}), 124318, 1.0);
  EXPECT_NEAR(point_geometry_distance(0.5, -1, {segment}), 124318, 1.0);
  // Here the foot of the perpendicular lies within the segment, so the result is half a degree,
  // 55597 m. The two checks before it are one degree past an end and half a degree to the side:
  // sqrt(1 + 0.25) degrees, about 124318 m.
  EXPECT_NEAR(point_geometry_distance(0.5, 1, {segment}), 55597, 1.0);
  // West of the 2x2 square, the nearest point is its corner side: 1 degree.
  const Ring big{{0, 0}, {0, 2}, {2, 2}, {2, 0}, {0, 0}};
  EXPECT_NEAR(point_geometry_distance(0.5, -1, {big}), 111190.69, 0.01);
  // A segment shorter than a micrometre measures to its first point.
  const Ring tiny{{0, 0}, {0, 1e-15}};
  // One degree is 111194.93 m here and not 111319.491 m as in the Vincenty cases. It matches a
  // sphere of radius 6371000 m, so figures from the two functions should not be mixed.
  EXPECT_NEAR(point_geometry_distance(0, 1, {tiny}), 111194.93, 0.01);
  // kNoDistance is the answer when there is nothing to measure to: no rings, a ring with a single
  // point, or a NaN coordinate.
  EXPECT_EQ(point_geometry_distance(0, 0, {}), kNoDistance);
  EXPECT_EQ(point_geometry_distance(0, 0, {Ring{{1, 1}}}), kNoDistance);
  EXPECT_EQ(point_geometry_distance(std::nan(""), 0, {segment}), kNoDistance);
}

TEST(GeometryDistance, VerticesOfBothSides) {
  json::Value a = parse(R"({"type":"Point","coordinates":[0,0]})");
  json::Value b = parse(R"({"type":"Point","coordinates":[1,0]})");
  // The coordinates [1,0] mean longitude 1, latitude 0, hence the arguments 0, 0, 0, 1. The
  // comparison is exact, since the result should be the very number vincenty_distance returns.
  EXPECT_EQ(*geometry_distance(a, b), vincenty_distance(0, 0, 0, 1));
  json::Value line = parse(R"({"type":"LineString","coordinates":[[5,5],[0,1],[3,3]]})");
  // The nearest vertex of the line is [0,1], latitude 1 on the zero meridian, although it is
  // neither the first nor the last one.
  EXPECT_EQ(*geometry_distance(line, a), vincenty_distance(1, 0, 0, 0));
  // An unsupported type or a null geometry on either side gives an empty optional, not a distance
  // of zero.
  EXPECT_FALSE(geometry_distance(a, parse(R"({"type":"GeometryCollection","coordinates":[]})")));
  EXPECT_FALSE(geometry_distance(parse("null"), a));
}

// An empty perimeter or area means that the measure does not apply to the geometry type, which
// differs from a measured 0. Length has no such state and is 0 for polygons and points.
struct MeasureCase {
  const char* geometry;
  double length;
  std::optional<double> perimeter;
  std::optional<double> area;
};

class Measures : public ::testing::TestWithParam<MeasureCase> {};

void expect_near_opt(std::optional<double> got, std::optional<double> want, double tolerance) {
  // Both sides must agree on having a value before either is dereferenced. ASSERT leaves only this
  // helper, so the other measures of the case are still checked.
  ASSERT_EQ(got.has_value(), want.has_value());
  if (want) {
    EXPECT_NEAR(*got, *want, tolerance);
  }
}

TEST_P(Measures, LengthPerimeterArea) {
  const MeasureCase& c = GetParam();
  json::Value g = parse(c.geometry);
  EXPECT_NEAR(geometry_length(g), c.length, 0.01);
  expect_near_opt(geometry_perimeter(g), c.perimeter, 0.01);
  expect_near_opt(geometry_area(g), c.area, 1.0);
}

// Two meridian sides of 110574.389 m, the side on the equator, and the northern side at latitude
// 1, which is slightly shorter than the equator side and so is computed.
const double kSquarePerimeter = 2 * 110574.389 + 111319.491 + vincenty_distance(1, 0, 1, 1);

// The second polygon is the first one left open and wound the other way, yet expects the same
// figures: the closing side is counted and the area carries no sign. The ring of two positions is
// measured there and back, 2 * 111319.491 m, with area 0.
INSTANTIATE_TEST_SUITE_P(
    Geometries, Measures,
    ::testing::Values(
        MeasureCase{R"({"type":"LineString","coordinates":[[0,0],[0,1]]})", 110574.39, {}, {}},
        MeasureCase{R"({"type":"LineString","coordinates":[[0,0],[1,0]]})", 111319.49, {}, {}},
        // The lines are measured each on its own: no gap is added.
        MeasureCase{R"({"type":"MultiLineString","coordinates":[[[0,0],[0,1]],[[1,0],[1,1]]]})", 221148.78, {}, {}},
        MeasureCase{R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1],[0,0]]]})", 0, kSquarePerimeter,
                    12308776257.0},
        MeasureCase{R"({"type":"Polygon","coordinates":[[[0,0],[0,1],[1,1],[1,0]]]})", 0, kSquarePerimeter,
                    12308776257.0},
        MeasureCase{R"({"type":"Polygon","coordinates":[[[0,0],[1,0]]]})", 0, 2 * 111319.491, 0.0},
        MeasureCase{R"({"type":"Point","coordinates":[0,0]})", 0, {}, {}}));

}  // namespace
