// GeoJSON readers. Each walks the value once and allocates only its result.
#include "geo/geojson.h"

#include <cmath>
#include <limits>
#include <string_view>

namespace quendal {
namespace {

// Turns GeoJSON values into vertex lists, outer rings, vertex means and bounding boxes. Object
// access goes through shape_of and each coordinate pair through position, which filter out
// malformed parts. geometry_vertices is the base of the rest: payload_geometry uses it to decide
// which member counts as a geometry, and the centroid and the spatial metadata are computed from
// the vertices of that member. The payload functions keep nothing, so each call searches the
// payload again.
constexpr double kMaxF64 = std::numeric_limits<double>::max();

std::optional<GeoPoint> position(const json::Value& v) {
  if (!v.is_array()) return std::nullopt;
  const json::Array& a = v.as_array();
  if (a.size() < 2 || !a[0].is_number() || !a[1].is_number()) return std::nullopt;
  // Dereferencing as_f64 without a check relies on the is_number tests above. Elements after the
  // second, such as an altitude, are ignored: [13.4, 52.5, 30] gives lat 52.5 and lon 13.4.
  return GeoPoint{*a[1].as_f64(), *a[0].as_f64()};
}

void append_coords(const json::Array& elements, std::vector<GeoPoint>& out) {
  for (const json::Value& e : elements)
    if (std::optional<GeoPoint> p = position(e)) out.push_back(*p);
}

// The positions of every array element of `parts` (the lines or rings of
// one geometry), concatenated.
void append_parts(const json::Array& parts, std::vector<GeoPoint>& out) {
  for (const json::Value& part : parts)
    if (part.is_array()) append_coords(part.as_array(), out);
}

// The type name and coordinates of a geometry object, or none.
struct Shape {
  // Both members borrow from the value given to shape_of, so a Shape must not outlive it.
  std::string_view type;
  const json::Value* coordinates = nullptr;
};

std::optional<Shape> shape_of(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::Value* type = v.find("type");
  const json::Value* coordinates = v.find("coordinates");
  if (type == nullptr || !type->is_string() || coordinates == nullptr) return std::nullopt;
  return Shape{type->as_string(), coordinates};
}

// A running sum that falls back to summing value / n once it overflows.
double mean_of(const std::vector<GeoPoint>& vertices, double GeoPoint::*coordinate) {
  // An empty list would divide by 0 and give NaN; geometry_centroid and spatial_meta_of_payload
  // return before that can happen.
  const double n = static_cast<double>(vertices.size());
  // Starting from -0.0 keeps the sign of zero: a list of negative zeros averages to -0.0, where a
  // start of 0.0 would give 0.0.
  double sum = -0.0;
  for (const GeoPoint& p : vertices) sum += p.*coordinate;
  if (std::isfinite(sum)) return sum / n;
  double scaled = -0.0;
  // Dividing before adding keeps the sum in range: two values of 1.7e308 overflow when added, but
  // their halves add up to 1.7e308.
  for (const GeoPoint& p : vertices) scaled += p.*coordinate / n;
  return scaled;
}

}  // namespace

std::vector<GeoPoint> geojson_coords(const json::Array& elements) {
  std::vector<GeoPoint> out;
  append_coords(elements, out);
  return out;
}

std::vector<GeoPoint> geometry_vertices(const json::Value& geometry) {
  std::vector<GeoPoint> out;
  std::optional<Shape> s = shape_of(geometry);
  if (!s) return out;
  const json::Value& c = *s->coordinates;
  if (s->type == "Point") {
    if (std::optional<GeoPoint> p = position(c)) out.push_back(*p);
  } else if (s->type == "LineString" || s->type == "MultiPoint") {
    if (c.is_array()) append_coords(c.as_array(), out);
  } else if (s->type == "Polygon" || s->type == "MultiLineString") {
    // Both types nest positions two levels deep, so holes and separate lines are flattened alike.
    if (c.is_array()) append_parts(c.as_array(), out);
  } else if (s->type == "MultiPolygon") {
    if (c.is_array())
      for (const json::Value& polygon : c.as_array())
        if (polygon.is_array()) append_parts(polygon.as_array(), out);
  }
  return out;
}

std::vector<Ring> polygon_outer_ring(const json::Array& coordinates) {
  // The result has exactly one ring, possibly empty, which lets multipolygon_outer_rings take
  // outer[0] unchecked.
  std::vector<Ring> rings(1);
  if (!coordinates.empty() && coordinates[0].is_array()) append_coords(coordinates[0].as_array(), rings[0]);
  return rings;
}

std::vector<Ring> multipolygon_outer_rings(const json::Array& coordinates) {
  std::vector<Ring> rings;
  for (const json::Value& polygon : coordinates) {
    if (!polygon.is_array() || polygon.as_array().empty()) continue;
    std::vector<Ring> outer = polygon_outer_ring(polygon.as_array());
    rings.push_back(std::move(outer[0]));
  }
  return rings;
}

std::vector<Ring> geometry_rings(const json::Value& geometry) {
  std::optional<Shape> s = shape_of(geometry);
  if (!s || !s->coordinates->is_array()) return {};
  const json::Array& c = s->coordinates->as_array();
  // Without the empty check, "coordinates": [] would yield one empty ring, and geometry_area would
  // report 0 instead of none.
  if (s->type == "Polygon") return c.empty() ? std::vector<Ring>{} : polygon_outer_ring(c);
  if (s->type == "MultiPolygon") return multipolygon_outer_rings(c);
  return {};
}

// The result points into the payload, so it is usable only while the payload lives unchanged.
const json::Value* payload_geometry(const json::Value& payload) {
  if (!payload.is_object()) return nullptr;
  const json::Value* g = payload.find("geometry");
  if (g != nullptr && !geometry_vertices(*g).empty()) return g;
  for (const auto& [name, member] : payload.as_object()) {
    // A "geometry" member reaching this loop has already been found to have no vertex, so it is
    // not read twice.
    if (name == "geometry" || !member.is_object()) continue;
    if (!geometry_vertices(member).empty()) return &member;
  }
  return nullptr;
}

std::vector<Ring> payload_geometry_rings(const json::Value& payload) {
  const json::Value* g = payload_geometry(payload);
  return g == nullptr ? std::vector<Ring>{} : geometry_rings(*g);
}

// Each listed vertex has equal weight, including the repeated closing point: the closed square
// (0,0), (0,2), (2,2), (2,0), (0,0) has the mean (0.8, 0.8).
GeoPoint vertex_mean(const std::vector<GeoPoint>& vertices) {
  return GeoPoint{mean_of(vertices, &GeoPoint::lat), mean_of(vertices, &GeoPoint::lon)};
}

std::optional<GeoPoint> geometry_centroid(const json::Value& payload) {
  const json::Value* g = payload_geometry(payload);
  if (g == nullptr) return std::nullopt;
  std::vector<GeoPoint> v = geometry_vertices(*g);
  if (v.empty()) return std::nullopt;
  return vertex_mean(v);
}

std::optional<SpatialMeta> spatial_meta_of_payload(const json::Value& payload) {
  const json::Value* g = payload_geometry(payload);
  if (g == nullptr) return std::nullopt;
  std::vector<GeoPoint> v = geometry_vertices(*g);
  if (v.empty()) return std::nullopt;
  GeoPoint c = vertex_mean(v);
  // The bounds start at the opposite extremes so that the first finite vertex sets them; a
  // coordinate that is NaN in every vertex leaves its minimum above its maximum.
  SpatialMeta m{c.lat, c.lon, kMaxF64, kMaxF64, -kMaxF64, -kMaxF64};
  // A NaN never replaces a running bound: the comparisons below fail.
  for (const GeoPoint& p : v) {
    if (p.lat < m.bbox_min_lat) m.bbox_min_lat = p.lat;
    if (p.lon < m.bbox_min_lon) m.bbox_min_lon = p.lon;
    if (p.lat > m.bbox_max_lat) m.bbox_max_lat = p.lat;
    if (p.lon > m.bbox_max_lon) m.bbox_max_lon = p.lon;
  }
  return m;
}

}  // namespace quendal
