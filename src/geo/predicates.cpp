// Spatial predicates over payloads; each reads the geometry afresh.
#include "geo/predicates.h"

#include <algorithm>

namespace quendal {
namespace {

// Answers containment and intersection questions in flat degree coordinates. The payload functions
// choose their geometry through payload_geometry and reduce the question to point_in_ring and, for
// intersection, segments_intersect. Latitude serves as the first axis in cross, which only flips
// the sign of an orientation; the callers compare these signs with each other or with zero, so the
// choice does not affect the answer.
double cross(GeoPoint u, GeoPoint v) { return u.lat * v.lon - u.lon * v.lat; }
GeoPoint minus(GeoPoint a, GeoPoint b) { return {a.lat - b.lat, a.lon - b.lon}; }

bool in_box(GeoPoint x, GeoPoint a, GeoPoint b) {
  return x.lat >= std::min(a.lat, b.lat) && x.lat <= std::max(a.lat, b.lat) &&
         x.lon >= std::min(a.lon, b.lon) && x.lon <= std::max(a.lon, b.lon);
}

// A zero or a NaN is opposite to nothing. Comparing signs instead of multiplying avoids a tiny
// product underflowing to 0.
bool opposite(double a, double b) { return (a > 0 && b < 0) || (a < 0 && b > 0); }

bool any_ring_contains(const std::vector<Ring>& rings, GeoPoint p) {
  for (const Ring& r : rings)
    if (r.size() > 2 && point_in_ring(p.lat, p.lon, r)) return true;
  return false;
}

}  // namespace

bool point_in_ring(double lat, double lon, const Ring& ring) {
  bool inside = false;
  const size_t n = ring.size();
  if (n == 0) return false;
  // j trails i by one and starts at the last point, so the closing edge is tested first. A
  // repeated closing point forms an edge of equal latitudes, which never toggles.
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    const GeoPoint a = ring[i], b = ring[j];
    // The first test holds only if the two latitudes differ, so it also guards the division. For
    // the point (1,1) in the square (0,0), (0,2), (2,2), (2,0), only the edge at longitude 2 lies
    // beyond it: one toggle, hence inside.
    if ((lat < a.lat) != (lat < b.lat) && lon < (lat - a.lat) * (b.lon - a.lon) / (b.lat - a.lat) + a.lon)
      inside = !inside;
  }
  return inside;
}

bool segments_intersect(GeoPoint p, GeoPoint q, GeoPoint r, GeoPoint s) {
  const double o1 = cross(minus(q, p), minus(r, p));
  const double o2 = cross(minus(q, p), minus(s, p));
  const double o3 = cross(minus(s, r), minus(p, r));
  const double o4 = cross(minus(s, r), minus(q, r));
  if (opposite(o1, o2) && opposite(o3, o4)) return true;
  // A zero orientation puts an endpoint on the other segment's line, and the box test tells
  // whether it lies within that segment. With p (0,0), q (0,2), r (0,1) and s (1,1), o1 is 0 and r
  // is in the box, so they touch.
  return (o1 == 0 && in_box(r, p, q)) || (o2 == 0 && in_box(s, p, q)) || (o3 == 0 && in_box(p, r, s)) ||
         (o4 == 0 && in_box(q, r, s));
}

bool rings_contain_point(const std::vector<Ring>& rings, double lat, double lon) {
  return any_ring_contains(rings, GeoPoint{lat, lon});
}

bool payload_contains_point(const json::Value& payload, double lat, double lon) {
  return rings_contain_point(payload_geometry_rings(payload), lat, lon);
}

bool payload_within_polygon(const json::Value& payload, const Ring& ring) {
  const json::Value* g = payload_geometry(payload);
  if (g == nullptr || ring.size() < 3) return false;
  std::vector<GeoPoint> v = geometry_vertices(*g);
  if (v.empty()) return false;
  for (const GeoPoint& p : v)
    if (!point_in_ring(p.lat, p.lon, ring)) return false;
  return true;
}

bool payload_contains_points(const json::Value& payload, const std::vector<GeoPoint>& points) {
  // Without this check an empty list would pass the loop below and count as contained.
  if (points.empty()) return false;
  std::vector<Ring> rings = payload_geometry_rings(payload);
  if (rings.empty()) return false;
  for (const GeoPoint& p : points)
    if (!any_ring_contains(rings, p)) return false;
  return true;
}

bool payload_intersects_polygon(const json::Value& payload, const Ring& ring) {
  const json::Value* g = payload_geometry(payload);
  if (g == nullptr) return false;
  std::vector<GeoPoint> v = geometry_vertices(*g);
  if (v.empty()) return false;
  const size_t m = ring.size();
  if (m >= 3)
    for (const GeoPoint& p : v)
      if (point_in_ring(p.lat, p.lon, ring)) return true;
  // Covers a query ring lying wholly inside the payload's polygon, where no payload vertex is in
  // the ring and no edges cross.
  std::vector<Ring> rings = geometry_rings(*g);
  if (!rings.empty())
    for (const GeoPoint& q : ring)
      if (any_ring_contains(rings, q)) return true;
  // This must come before front() and back(), which are undefined on an empty ring.
  if (m < 2) return false;
  // The query ring's segments, closed by its last-to-first edge when open.
  std::vector<std::pair<GeoPoint, GeoPoint>> edges;
  for (size_t k = 0; k + 1 < m; ++k) edges.emplace_back(ring[k], ring[k + 1]);
  const GeoPoint first = ring.front(), last = ring.back();
  if (!(first.lat == last.lat) || !(first.lon == last.lon)) edges.emplace_back(last, first);
  // A payload with one vertex has no segment to test, so the containment tests above have already
  // decided it.
  for (size_t i = 0; i + 1 < v.size(); ++i)
    for (const auto& [r, s] : edges)
      if (segments_intersect(v[i], v[i + 1], r, s)) return true;
  return false;
}

}  // namespace quendal
