// Distances in metres. `vincenty_distance` is the geodesic on the WGS84
// ellipsoid (Vincenty's inverse formula); `point_geometry_distance`
// measures from a point to polygon rings on a sphere (haversine legs with
// cross- and along-track angles); `geometry_distance` is the smallest
// Vincenty distance between the vertices of two GeoJSON geometries. All
// three are pure and never fail: NaN in, NaN (or no match) out.
#pragma once

#include <limits>
#include <optional>
#include <vector>

#include "common/json_value.h"
#include "geo/geojson.h"

namespace quendal {

// The distance reported when nothing could be measured.
inline constexpr double kNoDistance = std::numeric_limits<double>::max();

// Iterates until the longitude term moves by less than 1e-12 rad, at most
// 200 times; nearly antipodal points get the 200th iterate. Coincident
// points give exactly 0.
double vincenty_distance(double lat1, double lon1, double lat2, double lon2);

// 0 when the point lies inside a ring of more than two points (even-odd
// rule); else the distance to the nearest segment between consecutive
// points of a ring (no closing segment is added); kNoDistance without any
// segment. For one segment A-B: the distance to A when the foot of the
// point lies before A (the bearings A->P and A->B differ by more than 90
// degrees) or the angles are not numbers, to B when it lies beyond B, else
// the cross-track distance.
double point_geometry_distance(double lat, double lon, const std::vector<Ring>& rings);

// None when either geometry has no vertex.
std::optional<double> geometry_distance(const json::Value& a, const json::Value& b);

// geometry_distance of a geometry and the Point at (lat, lon), without
// building the point: none when the geometry has no vertex or the point is
// not finite.
std::optional<double> geometry_point_distance(const json::Value& geometry, double lat, double lon);

// The initial bearing from a to b on the sphere, radians.
double initial_bearing(GeoPoint a, GeoPoint b);
// The haversine distance on a sphere of 6371 km, metres.
double haversine_distance(GeoPoint a, GeoPoint b);

}  // namespace quendal
