// GeoJSON readers and the spatial summary of a payload.
#include <gtest/gtest.h>

#include <cmath>

#include "common/json_reader.h"
#include "geo/geojson.h"

using namespace quendal;

namespace {

json::Value parse(const char* text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

TEST(GeoJson, PositionsSwapIntoLatitudeFirst) {
  // A position needs two leading numbers, and a third is ignored. The first two entries are kept;
  // the short one, the two containing strings and the bare 7 are dropped without failing the rest.
  json::Value v = parse(R"([[10,20],[10,20,30],[10],[10,"x"],["10",20],7])");
  std::vector<GeoPoint> p = geojson_coords(v.as_array());
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].lat, 20);
  EXPECT_EQ(p[0].lon, 10);
  EXPECT_EQ(p[1].lat, 20);
}

// The field rings counts outer rings only, so points and lines expect 0 there however many
// vertices they have.
struct VertexCase {
  const char* geometry;
  size_t vertices;
  size_t rings;
};

class Vertices : public ::testing::TestWithParam<VertexCase> {};

TEST_P(Vertices, CountsOfVerticesAndOuterRings) {
  json::Value g = parse(GetParam().geometry);
  EXPECT_EQ(geometry_vertices(g).size(), GetParam().vertices);
  EXPECT_EQ(geometry_rings(g).size(), GetParam().rings);
}

// Type names are case-sensitive, so "point" gives nothing. Malformed parts are skipped one by one:
// the 5 inside the MultiPolygon and the "x" inside the MultiLineString vanish while their
// neighbours still count, the latter giving 2 + 1 = 3 vertices.
INSTANTIATE_TEST_SUITE_P(
    Types, Vertices,
    ::testing::Values(
        VertexCase{R"({"type":"Point","coordinates":[]})", 0, 0},
        VertexCase{R"({"type":"point","coordinates":[10,20]})", 0, 0},
        VertexCase{R"({"type":"Point","coordinates":[10,20]})", 1, 0},
        VertexCase{R"({"type":"MultiPoint","coordinates":[[1,2],[3,4]]})", 2, 0},
        VertexCase{R"({"type":"LineString","coordinates":[[1,2],[3,4],[5]]})", 2, 0},
        // Holes give vertices but no ring.
        VertexCase{R"({"type":"Polygon","coordinates":[[[0,0],[4,0],[4,4],[0,0]],[[1,1],[2,1],[1,2],[1,1]]]})", 8, 1},
        VertexCase{R"({"type":"Polygon","coordinates":[]})", 0, 0},
        VertexCase{R"({"type":"MultiPolygon","coordinates":[[[[0,0],[1,0],[1,1],[0,0]]],[]]})", 4, 1},
        VertexCase{R"({"type":"MultiPolygon","coordinates":[[5,[[0,0]]]]})", 1, 1},
        VertexCase{R"({"type":"MultiLineString","coordinates":[[[0,0],[1,1]],"x",[[2,2]]]})", 3, 0},
        VertexCase{R"({"type":"GeometryCollection","coordinates":[[0,0]]})", 0, 0},
        VertexCase{R"({"coordinates":[0,0]})", 0, 0}));

// A usable "geometry" member wins over the others. If it is null or of an unsupported type, the
// remaining members are tried by name and not by their place in the text, so "a_shape" is found
// before "b_shape". A payload that is an array has no members to search.
TEST(PayloadGeometry, WhichMemberHoldsIt) {
  struct Case {
    const char* payload;
    const char* member;  // nullptr: none
  } cases[] = {
      {R"({"geometry":null,"location":{"type":"Point","coordinates":[10,20]}})", "location"},
      {R"({"b_shape":{"type":"Point","coordinates":[1,1]},"a_shape":{"type":"Point","coordinates":[2,2]}})", "a_shape"},
      {R"({"geometry":{"type":"GeometryCollection","coordinates":[]},"z":{"type":"Point","coordinates":[1,1]}})", "z"},
      {R"({"geometry":{"type":"Point","coordinates":[1,1]},"a":{"type":"Point","coordinates":[2,2]}})", "geometry"},
      {R"({"g":{"type":"point","coordinates":[1,1]}})", nullptr},
      {R"([{"type":"Point","coordinates":[1,1]}])", nullptr},
  };
  for (const Case& c : cases) {
    json::Value p = parse(c.payload);
    const json::Value* g = payload_geometry(p);
    if (c.member == nullptr) {
      EXPECT_EQ(g, nullptr) << c.payload;
    } else {
      // Pointers are compared, not values: the result must point into p itself, so it is valid
      // only while p lives.
      EXPECT_EQ(g, p.find(c.member)) << c.payload;
    }
  }
}

TEST(SpatialSummary, CentroidAndBox) {
  json::Value square = parse(R"({"geometry":{"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1],[0,0]]]}})");
  std::optional<GeoPoint> c = geometry_centroid(square);
  ASSERT_TRUE(c);
  // The centroid is the mean of the listed vertices, and the closing one counts again: the
  // latitudes 0, 0, 1, 1, 0 give 2 / 5 = 0.4, not the middle 0.5.
  EXPECT_DOUBLE_EQ(c->lat, 0.4);
  EXPECT_DOUBLE_EQ(c->lon, 0.4);
  std::optional<SpatialMeta> m = spatial_meta_of_payload(square);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->bbox_min_lat, 0);
  EXPECT_EQ(m->bbox_max_lon, 1);

  std::optional<SpatialMeta> point = spatial_meta_of_payload(parse(R"({"g":{"type":"Point","coordinates":[10,20]}})"));
  ASSERT_TRUE(point);
  EXPECT_TRUE(point->is_point());
  EXPECT_EQ(point->centroid_lat, 20);
  EXPECT_EQ(point->bbox_max_lon, 10);

  std::optional<SpatialMeta> line =
      spatial_meta_of_payload(parse(R"({"g":{"type":"LineString","coordinates":[[179,0],[-179,0]]}})"));
  // The box is the plain minimum and maximum of the longitudes. A line of two degrees across the
  // antimeridian therefore gets a box from -179 to 179.
  EXPECT_EQ(line->bbox_min_lon, -179);
  EXPECT_EQ(line->bbox_max_lon, 179);
  EXPECT_FALSE(spatial_meta_of_payload(parse(R"({"a":1})")));
}

TEST(SpatialSummary, OverflowingSumsStayFinite) {
  // Each longitude fits a double, but 1e308 + 1e308 is infinite, so summing first and dividing
  // afterwards would lose the centroid. The mean must still come out as 1e308.
  json::Value p = parse(R"({"g":{"type":"LineString","coordinates":[[1e308,0],[1e308,2]]}})");
  std::optional<SpatialMeta> m = spatial_meta_of_payload(p);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->centroid_lon, 1e308);
  EXPECT_EQ(m->centroid_lat, 1.0);
}

}  // namespace
