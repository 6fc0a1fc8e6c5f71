// Sizes of GeoJSON geometries: lengths and perimeters in metres along the
// WGS84 geodesic (vincenty_distance), areas in square metres on the
// authalic sphere of the WGS84 ellipsoid. Each is a pure function of one
// JSON value.
#pragma once

#include <optional>

#include "common/json_value.h"
#include "geo/geojson.h"

namespace quendal {

// The length of a LineString, or the sum of the lengths of the lines of a
// MultiLineString (no gap between lines counts); 0 for any other value.
double geometry_length(const json::Value& geometry);
// The sum over the outer rings of their perimeters, each ring closed from
// its last point back to its first when they differ; none without rings.
std::optional<double> geometry_perimeter(const json::Value& geometry);
// The sum over the outer rings of their unsigned areas (orientation and
// closing point do not matter); none without rings.
std::optional<double> geometry_area(const json::Value& geometry);

double ring_perimeter(const Ring& ring);
double ring_area(const Ring& ring);

}  // namespace quendal
