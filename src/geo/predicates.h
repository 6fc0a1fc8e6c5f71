// Planar spatial predicates: latitude and longitude are taken as plain
// Cartesian coordinates in degrees, with no projection and no wrapping at
// the antimeridian. Rings of two points or fewer contain nothing; holes
// are never consulted (only outer rings are read, geojson.h). A payload
// without a geometry fails every test.
#pragma once

#include <vector>

#include "common/json_value.h"
#include "geo/geojson.h"

namespace quendal {

// The even-odd test; the edge from the last point to the first always
// counts, so an open ring and its closed form agree. Half-open on the
// boundary: points on the northern or eastern edge of a box are outside.
// Requires: ring.size() > 2 for a meaningful answer.
bool point_in_ring(double lat, double lon, const Ring& ring);
// Whether the closed segments p-q and r-s meet (touching counts).
bool segments_intersect(GeoPoint p, GeoPoint q, GeoPoint r, GeoPoint s);

// Some outer ring of the payload's geometry contains the point.
bool payload_contains_point(const json::Value& payload, double lat, double lon);
bool rings_contain_point(const std::vector<Ring>& rings, double lat, double lon);
// Every vertex of the payload's geometry lies inside the query ring.
bool payload_within_polygon(const json::Value& payload, const Ring& ring);
// Every query point lies inside some outer ring of the payload.
bool payload_contains_points(const json::Value& payload, const std::vector<GeoPoint>& points);
// The payload's geometry and the query ring meet: a vertex inside the
// ring, a query point inside a payload ring, or crossing segments (the
// payload's vertices joined in list order, the ring closed when open).
bool payload_intersects_polygon(const json::Value& payload, const Ring& ring);

}  // namespace quendal
