// Geometry measures. The area follows the spherical-excess sum over the
// ring's edges after mapping each latitude to its authalic latitude.
#include "geo/measures.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "geo/geodesy.h"

namespace quendal {
namespace {

// Computes lengths, perimeters and areas by summing over consecutive points. Lengths and
// perimeters share path_length, which adds vincenty_distance per step, while ring_area sums a
// signed excess per edge on a sphere and scales it by the squared radius. The geometry-level
// functions get their rings from geometry_rings and add up the per-ring results.
constexpr double kToRad = 0.017453292519943295;
constexpr double kE = 0.08181919084262149;
constexpr double kE2 = 0.0066943799901413165;
constexpr double kInv2E = 6.111035746634866;
constexpr double kOneMinusE2 = 0.9933056200098587;
constexpr double kQp = 1.9955310875028376;
constexpr double kAuthalicRadius = 6371007.18091847;

double path_length(const std::vector<GeoPoint>& v) {
  double sum = 0.0;
  for (size_t i = 0; i + 1 < v.size(); ++i) sum += vincenty_distance(v[i].lat, v[i].lon, v[i + 1].lat, v[i + 1].lon);
  return sum;
}

double authalic_latitude(double lat) {
  const double s = std::sin(lat * kToRad);
  const double q = kOneMinusE2 * (s / (1.0 - kE2 * s * s) - kInv2E * std::log((1.0 - kE * s) / (1.0 + kE * s)));
  // Dividing by kQp, the value of q at the pole, maps latitude 90 to 1. The clamp absorbs rounding
  // just past 1, where asin would return NaN.
  return std::asin(std::clamp(q / kQp, -1.0, 1.0));
}

std::string_view type_of(const json::Value& geometry) {
  if (!geometry.is_object()) return {};
  const json::Value* t = geometry.find("type");
  return t != nullptr && t->is_string() ? std::string_view(t->as_string()) : std::string_view();
}

}  // namespace

double geometry_length(const json::Value& geometry) {
  std::string_view type = type_of(geometry);
  if (type == "LineString") return path_length(geometry_vertices(geometry));
  if (type != "MultiLineString") return 0.0;
  const json::Value* c = geometry.find("coordinates");
  if (c == nullptr || !c->is_array()) return 0.0;
  double sum = 0.0;
  // Lines are measured one at a time because geometry_vertices would join the end of one line to
  // the start of the next.
  for (const json::Value& line : c->as_array())
    if (line.is_array()) sum += path_length(geojson_coords(line.as_array()));
  return sum;
}

double ring_perimeter(const Ring& ring) {
  double sum = path_length(ring);
  if (ring.size() > 1) {
    const GeoPoint a = ring.front(), b = ring.back();
    // For a ring of two distinct points this adds the way back, so the segment counts twice.
    if (!(a.lat == b.lat) || !(a.lon == b.lon)) sum += vincenty_distance(b.lat, b.lon, a.lat, a.lon);
  }
  return sum;
}

double ring_area(const Ring& ring) {
  const size_t n = ring.size();
  if (n < 3) return 0.0;
  double excess = 0.0;
  for (size_t i = 0; i < n; ++i) {
    // The modulus supplies the closing edge. If the ring already repeats its first point, that
    // edge has no longitude difference and adds 0.
    const GeoPoint a = ring[i], b = ring[(i + 1) % n];
    const double t1 = std::tan(authalic_latitude(a.lat) / 2.0);
    const double t2 = std::tan(authalic_latitude(b.lat) / 2.0);
    const double dlon = (b.lon - a.lon) * kToRad;
    // For the ring (0,0), (0,90), (90,0) only the second edge counts: 2 * atan2(-1, 1) is -pi/2,
    // so the area is pi/2 times the squared radius, an eighth of the sphere.
    excess += 2.0 * std::atan2(std::tan(dlon / 2.0) * (t1 + t2), 1.0 + t1 * t2);
  }
  return std::fabs(excess) * kAuthalicRadius * kAuthalicRadius;
}

std::optional<double> geometry_perimeter(const json::Value& geometry) {
  std::vector<Ring> rings = geometry_rings(geometry);
  if (rings.empty()) return std::nullopt;
  double sum = 0.0;
  for (const Ring& r : rings) sum += ring_perimeter(r);
  return sum;
}

std::optional<double> geometry_area(const json::Value& geometry) {
  std::vector<Ring> rings = geometry_rings(geometry);
  if (rings.empty()) return std::nullopt;
  double sum = 0.0;
  // ring_area is already unsigned, so polygons wound in opposite directions do not cancel out.
  for (const Ring& r : rings) sum += ring_area(r);
  return sum;
}

}  // namespace quendal
