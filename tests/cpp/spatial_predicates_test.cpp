// Planar predicates: the even-odd rule with its half-open boundary, closed
// segment intersection, and the four payload tests.
#include <gtest/gtest.h>

#include <cmath>

#include "common/json_reader.h"
#include "geo/predicates.h"

using namespace quendal;

namespace {

// Feeds hand-made rings, segments and GeoJSON payloads to the planar predicates and compares the
// verdicts with tables of expected booleans. Payload texts go through one parsing helper, which
// records a test failure on bad JSON and then yields a default value, so the predicate still has
// an argument to work on. Coordinates change order on the way: GeoJSON positions give longitude
// first, while rings and the numeric arguments of the predicates give latitude first. The tests
// share constants but no state, so they can run in any order.
json::Value parse(const char* text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

TEST(PointInRing, HalfOpenBoundaryOpenOrClosed) {
  // Latitude comes first, and the edge from (1, 0) back to (0, 0) is left implicit. The sides at
  // latitude 0 and longitude 0 count as inside and the opposite two as outside: (0, 0.5) is in,
  // (1, 0.5) is out, and of the four corners just (0, 0) is in.
  const Ring open{{0, 0}, {0, 1}, {1, 1}, {1, 0}};
  Ring closed = open;
  closed.push_back(open.front());
  struct Case {
    GeoPoint p;
    bool inside;
  } cases[] = {{{0.5, 0.5}, true}, {{0, 0}, true},   {{0, 0.5}, true},  {{0.5, 0}, true},  {{1, 0.5}, false},
               {{0.5, 1}, false},  {{1, 1}, false},  {{0, 1}, false},   {{1, 0}, false},   {{2, 2}, false}};
  // Repeating the first point adds an edge of zero length, which must not change the verdict.
  for (const Case& c : cases) {
    EXPECT_EQ(point_in_ring(c.p.lat, c.p.lon, open), c.inside) << c.p.lat << "," << c.p.lon;
    EXPECT_EQ(point_in_ring(c.p.lat, c.p.lon, closed), c.inside) << c.p.lat << "," << c.p.lon;
  }
}

TEST(SegmentsIntersect, CrossingTouchingCollinearAndApart) {
  // One segment runs from p to q, the other from r to s. A NaN coordinate must give false, not a
  // meeting.
  struct Case {
    GeoPoint p, q, r, s;
    bool meet;
  } cases[] = {
      {{0, 0}, {2, 2}, {0, 2}, {2, 0}, true},   // crossing
      {{0, 0}, {1, 1}, {1, 1}, {2, 0}, true},   // shared end point
      {{0, 0}, {2, 0}, {1, 0}, {3, 0}, true},   // collinear overlap
      {{0, 0}, {1, 0}, {2, 0}, {3, 0}, false},  // collinear, apart
      {{0, 0}, {1, 1}, {0, 1}, {0, 2}, false},
      {{0, 0}, {std::nan(""), 1}, {0, 1}, {1, 0}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(segments_intersect(c.p, c.q, c.r, c.s), c.meet);
}

const char* kSquare = R"({"geometry":{"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1],[0,0]]]}})";

TEST(PayloadPredicates, ContainsPointAndPoints) {
  json::Value square = parse(kSquare);
  EXPECT_TRUE(payload_contains_point(square, 0.5, 0.5));
  // Latitude 1 is the square's upper side, so the half-open rule of the ring test holds for
  // payloads too.
  EXPECT_FALSE(payload_contains_point(square, 1, 0.5));
  json::Value holed = parse(
      R"({"g":{"type":"Polygon","coordinates":[[[0,0],[4,0],[4,4],[0,4],[0,0]],[[1,1],[2,1],[2,2],[1,2],[1,1]]]}})");
  EXPECT_TRUE(payload_contains_point(holed, 1.5, 1.5));  // holes are ignored
  // Two positions enclose no area: (0.5, 0.5) lies on the line between them and is still not
  // contained.
  json::Value two = parse(R"({"g":{"type":"Polygon","coordinates":[[[0,0],[1,1]]]}})");
  EXPECT_FALSE(payload_contains_point(two, 0.5, 0.5));
  json::Value point = parse(R"({"g":{"type":"Point","coordinates":[0.5,0.5]}})");
  EXPECT_FALSE(payload_contains_point(point, 0.5, 0.5));
  EXPECT_TRUE(payload_contains_points(square, {{0.2, 0.2}, {0.7, 0.7}}));
  EXPECT_FALSE(payload_contains_points(square, {{0.2, 0.2}, {2, 2}}));
  // An empty list gives false; it is not taken as trivially contained.
  EXPECT_FALSE(payload_contains_points(square, {}));
}

TEST(PayloadPredicates, Within) {
  const Ring query{{-1, -1}, {-1, 2}, {2, 2}, {2, -1}};
  EXPECT_TRUE(payload_within_polygon(parse(kSquare), query));
  EXPECT_FALSE(payload_within_polygon(parse(kSquare), {{-1, -1}, {2, 2}}));
  // This query stops at longitude 0.5, so the square's vertices at longitude 1 fall outside it.
  EXPECT_FALSE(payload_within_polygon(parse(kSquare), {{-1, -1}, {-1, 0.5}, {2, 0.5}, {2, -1}}));
  EXPECT_FALSE(payload_within_polygon(parse(R"({"a":1})"), query));
}

TEST(PayloadPredicates, Intersects) {
  const Ring unit{{0, 0}, {0, 1}, {1, 1}, {1, 0}, {0, 0}};
  // The payload text is longitude first and the ring latitude first, so a line from [0.5,-1] to
  // [0.5,2] runs along longitude 0.5.
  struct Case {
    const char* payload;
    Ring ring;
    bool meet;
  } cases[] = {
      // A line crossing an edge, its vertices all outside.
      {R"({"g":{"type":"LineString","coordinates":[[0.5,-1],[0.5,2]]}})", unit, true},
      // Touching a corner of the query ring.
      {R"({"g":{"type":"LineString","coordinates":[[1,1],[2,2]]}})", unit, true},
      {R"({"g":{"type":"LineString","coordinates":[[2,2],[3,3]]}})", unit, false},
      // Two points on either side of a thin polygon: the joining segment.
      {R"({"g":{"type":"MultiPoint","coordinates":[[0.5,-1],[0.5,2]]}})", {{0, 0.4}, {1, 0.4}, {1, 0.6}, {0, 0.6}}, true},
      // A payload polygon enclosing the whole query ring.
      {R"({"g":{"type":"Polygon","coordinates":[[[-5,-5],[5,-5],[5,5],[-5,5],[-5,-5]]]}})", unit, true},
      // The open square still has its closing edge (lon 0 side).
      {R"({"g":{"type":"LineString","coordinates":[[-1,0.5],[-0.5,0.5],[0.0,0.5]]}})", {{0, 0}, {0, 1}, {1, 1}, {1, 0}}, true},
      {R"({"g":{"type":"Point","coordinates":[0.5,0.5]}})", unit, true},
      {R"({"a":1})", unit, false},
  };
  for (const Case& c : cases) EXPECT_EQ(payload_intersects_polygon(parse(c.payload), c.ring), c.meet) << c.payload;
}

}  // namespace
