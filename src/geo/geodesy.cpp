// Geodesic distances. The constants are WGS84's, written out as the exact
// doubles the formulas use so that results are reproducible bit for bit.
#include "geo/geodesy.h"

#include <cmath>

#include "geo/predicates.h"

namespace quendal {
namespace {

// Measures distances in two ways: by iteration on the ellipsoid between two points, and by
// closed-form trigonometry on a sphere between a point and ring segments. point_geometry_distance
// tests the rings for containment first, then takes the least segment_distance, which rests on
// haversine_distance and initial_bearing. The two GeoJSON functions reduce their input to vertex
// lists and run vincenty_distance over them, so the edges between vertices play no part. No state
// is kept between calls.
constexpr double kToRad = 0.017453292519943295;
constexpr double kF = 0.0033528106647474805;
constexpr double kOneMinusF = 0.9966471893352525;
constexpr double kFOver16 = 0.00020955066654671753;
constexpr double kB = 6356752.314245179;
constexpr double kA2MinusB2 = 272331606107.5547;
constexpr double kB2 = 40408299984661.445;
constexpr int kMaxIterations = 200;
// Leg lengths use 6371 km; angles derived from them use this radius.
constexpr double kAngleRadius = 6371008.8;
// In metres. A shorter segment counts as its first point, since the bearing along it would carry
// no meaning.
constexpr double kShortSegment = 1e-6;

// Declared outside the loop because the series after it needs the values of the last pass.
struct Iterate {
  double sin_sigma = 0, cos_sigma = 0, sigma = 0, cos2_alpha = 0, cos_2sigma_m = 0;
};

}  // namespace

double vincenty_distance(double lat1, double lon1, double lat2, double lon2) {
  const double u1 = std::atan(kOneMinusF * std::tan(lat1 * kToRad));
  const double u2 = std::atan(kOneMinusF * std::tan(lat2 * kToRad));
  const double sin_u1 = std::sin(u1), cos_u1 = std::cos(u1);
  const double sin_u2 = std::sin(u2), cos_u2 = std::cos(u2);
  const double l = (lon2 - lon1) * kToRad;
  double lambda = l;
  Iterate it;
  for (int i = 1;; ++i) {
    const double sin_lambda = std::sin(lambda), cos_lambda = std::cos(lambda);
    const double a = cos_u2 * sin_lambda;
    const double b = cos_u1 * sin_u2 - sin_u1 * cos_u2 * cos_lambda;
    const double sin2_sigma = a * a + b * b;
    // Leaving here also keeps the division by sin_sigma below from becoming 0/0.
    if (sin2_sigma == 0.0) return 0.0;  // coincident points (NaN is not 0)
    it.sin_sigma = std::sqrt(sin2_sigma);
    it.cos_sigma = sin_u1 * sin_u2 + cos_u1 * cos_u2 * cos_lambda;
    it.sigma = std::atan2(it.sin_sigma, it.cos_sigma);
    const double sin_alpha = cos_u1 * cos_u2 * sin_lambda / it.sin_sigma;
    it.cos2_alpha = 1.0 - sin_alpha * sin_alpha;
    // A line along the equator has cos2_alpha 0 and both sines 0, so the quotient would be 0/0;
    // the term is set to 0 instead.
    it.cos_2sigma_m = it.cos2_alpha == 0.0 ? 0.0 : it.cos_sigma - 2.0 * sin_u1 * sin_u2 / it.cos2_alpha;
    const double c = kFOver16 * it.cos2_alpha * (4.0 + kF * (4.0 - 3.0 * it.cos2_alpha));
    const double next =
        l + (1.0 - c) * kF * sin_alpha *
                (it.sigma + c * it.sin_sigma *
                                (it.cos_2sigma_m + c * it.cos_sigma * (2.0 * it.cos_2sigma_m * it.cos_2sigma_m - 1.0)));
    // A NaN difference never passes the tolerance test, so NaN input leaves the loop through the
    // iteration cap.
    const bool done = std::fabs(next - lambda) < 1e-12 || i == kMaxIterations;
    lambda = next;
    if (done) break;
  }
  // The series corrects sigma for the flattening met along the line. On the equator u2sq is 0, so
  // big_a is 1, delta_sigma is 0 and the result is simply kB * sigma.
  const double u2sq = it.cos2_alpha * kA2MinusB2 / kB2;
  const double big_a = 1.0 + u2sq / 16384.0 * (4096.0 + u2sq * (-768.0 + u2sq * (320.0 - 175.0 * u2sq)));
  const double big_b = u2sq / 1024.0 * (256.0 + u2sq * (-128.0 + u2sq * (74.0 - 47.0 * u2sq)));
  const double c2m = it.cos_2sigma_m;
  const double delta_sigma =
      big_b * it.sin_sigma *
      (c2m + big_b / 4.0 *
                 (it.cos_sigma * (2.0 * c2m * c2m - 1.0) -
                  big_b / 6.0 * c2m * (4.0 * it.sin_sigma * it.sin_sigma - 3.0) * (4.0 * c2m * c2m - 3.0)));
  return kB * big_a * (it.sigma - delta_sigma);
}

double haversine_distance(GeoPoint a, GeoPoint b) {
  // The sine of the half difference is squared below, so longitudes 179 and -179 count as 2
  // degrees apart and the antimeridian needs no special case.
  const double dlat = std::sin((a.lat - b.lat) * kToRad / 2.0);
  const double dlon = std::sin((a.lon - b.lon) * kToRad / 2.0);
  const double h = dlat * dlat + std::cos(a.lat * kToRad) * std::cos(b.lat * kToRad) * dlon * dlon;
  return 2.0 * std::asin(std::sqrt(h)) * 6371.0 * 1000.0;
}

double initial_bearing(GeoPoint a, GeoPoint b) {
  const double lat_a = a.lat * kToRad, lat_b = b.lat * kToRad;
  const double dlon = (b.lon - a.lon) * kToRad;
  return std::atan2(std::sin(dlon) * std::cos(lat_b),
                    std::cos(lat_a) * std::sin(lat_b) - std::sin(lat_a) * std::cos(lat_b) * std::cos(dlon));
}

namespace {

// The distance from p to the segment a-b, on the sphere.
double segment_distance(GeoPoint p, GeoPoint a, GeoPoint b) {
  const double to_a = haversine_distance(p, a);
  const double len = haversine_distance(b, a);
  if (len < kShortSegment) return to_a;
  const double delta13 = to_a / kAngleRadius;
  // The difference may fall outside -pi to pi, which does not matter because only its sine and
  // cosine are used.
  const double turn = initial_bearing(a, p) - initial_bearing(a, b);
  // The foot lies before A: the along-track angle is negative.
  if (!(std::cos(turn) >= 0.0)) return to_a;
  const double xt = std::asin(std::sin(delta13) * std::sin(turn));
  const double at = std::acos(std::cos(delta13) / std::cos(xt));
  // When the foot falls at a, rounding can push the quotient above 1 and make acos return NaN; the
  // distance to a is then the answer.
  if (!std::isfinite(at) || at < 0.0) return to_a;
  if (at > len / kAngleRadius) return haversine_distance(p, b);
  return std::fabs(xt) * kAngleRadius;
}

}  // namespace

double point_geometry_distance(double lat, double lon, const std::vector<Ring>& rings) {
  if (rings.empty()) return kNoDistance;
  for (const Ring& ring : rings)
    if (ring.size() > 2 && point_in_ring(lat, lon, ring)) return 0.0;
  const GeoPoint p{lat, lon};
  double best = kNoDistance;
  for (const Ring& ring : rings) {
    // Writing k + 1 < size() keeps an empty ring from wrapping the unsigned bound, and a ring of
    // one point adds no segment.
    for (size_t k = 0; k + 1 < ring.size(); ++k) {
      const double d = segment_distance(p, ring[k], ring[k + 1]);
      if (d < best) best = d;
    }
  }
  return best;
}

std::optional<double> geometry_distance(const json::Value& a, const json::Value& b) {
  std::vector<GeoPoint> va = geometry_vertices(a);
  std::vector<GeoPoint> vb = geometry_vertices(b);
  if (va.empty() || vb.empty()) return std::nullopt;
  if (va.size() == 1 && vb.size() == 1) return vincenty_distance(va[0].lat, va[0].lon, vb[0].lat, vb[0].lon);
  double best = kNoDistance;
  for (const GeoPoint& p : va) {
    for (const GeoPoint& q : vb) {
      const double d = vincenty_distance(p.lat, p.lon, q.lat, q.lon);
      // A NaN distance fails this comparison and is passed over. If every pair gives NaN, the
      // result is kNoDistance, while the single-pair case above returns the NaN itself.
      if (d < best) best = d;
    }
  }
  return best;
}

std::optional<double> geometry_point_distance(const json::Value& geometry, double lat, double lon) {
  if (!std::isfinite(lat) || !std::isfinite(lon)) return std::nullopt;
  std::vector<GeoPoint> v = geometry_vertices(geometry);
  if (v.empty()) return std::nullopt;
  double best = kNoDistance;
  for (const GeoPoint& p : v) {
    const double d = vincenty_distance(p.lat, p.lon, lat, lon);
    // Returning from inside the loop hands a lone vertex's distance back as computed, NaN
    // included, in line with the single-pair case of geometry_distance.
    if (v.size() == 1) return d;
    if (d < best) best = d;
  }
  return best;
}

}  // namespace quendal
