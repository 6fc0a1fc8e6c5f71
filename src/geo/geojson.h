// Readers of GeoJSON geometries held in payloads. GeoJSON positions list
// longitude first; every reader here swaps them into `GeoPoint` (latitude
// first). A geometry is an object with a string "type" (compared exactly)
// and a "coordinates" member; the six types Point, LineString, MultiPoint,
// Polygon, MultiLineString and MultiPolygon are read, any other type has no
// vertices and no rings. Nothing fails: malformed parts simply contribute
// nothing, so these readers can be handed any JSON value.
//
// Only the outer ring of a polygon is ever returned as a ring; holes add
// their vertices to the vertex list but bound no area.
#pragma once

#include <optional>
#include <vector>

#include "common/json_value.h"
#include "geo/geo_point.h"
#include "geo/spatial_meta.h"

namespace quendal {

using Ring = std::vector<GeoPoint>;

// The accepted positions among `elements` (arrays whose first two elements
// are numbers), in order.
std::vector<GeoPoint> geojson_coords(const json::Array& elements);
// Every position of a geometry, lines and rings concatenated in order.
std::vector<GeoPoint> geometry_vertices(const json::Value& geometry);
// The outer rings of a Polygon or MultiPolygon; empty for other values.
std::vector<Ring> geometry_rings(const json::Value& geometry);
std::vector<Ring> polygon_outer_ring(const json::Array& coordinates);
std::vector<Ring> multipolygon_outer_rings(const json::Array& coordinates);

// The member of a payload that holds its geometry: "geometry" when it has a
// vertex, else the first object member in key order that has one.
const json::Value* payload_geometry(const json::Value& payload);
std::vector<Ring> payload_geometry_rings(const json::Value& payload);

// The mean of a vertex list. Each sum runs in vertex order from -0.0; when a
// sum overflows, that coordinate is the sum of each value divided by n, so
// a mean of finite values stays finite.
GeoPoint vertex_mean(const std::vector<GeoPoint>& vertices);
// The vertex mean of the payload's geometry; none without a vertex.
std::optional<GeoPoint> geometry_centroid(const json::Value& payload);
std::optional<SpatialMeta> spatial_meta_of_payload(const json::Value& payload);

}  // namespace quendal
