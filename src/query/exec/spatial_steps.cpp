// Spatial step arms. The per-node tests come first (the scan's verdicts),
// then the grid paths that stand in for them, then the dispatch.
#include "query/exec/spatial_steps.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "common/utf8.h"
#include "geo/geodesy.h"
#include "geo/measures.h"
#include "geo/predicates.h"
#include "geo/spatial_grid.h"
#include "query/exec/id_set.h"
#include "query/exec/step_predicate.h"
#include "storage/payload_fields.h"

namespace quendal::query {
namespace {

constexpr double kToRad = 0.017453292519943295;
// No geodesic or sphere distance is shorter than this many metres per
// radian of latitude between two points.
constexpr double kLatitudeMetres = 6335000.0;

bool finite_point(double lat, double lon) { return std::isfinite(lat) && std::isfinite(lon); }

// ---- The scan's tests, on a payload.

const json::Value* member_of(const json::Value& payload, const std::string& field) {
  return payload.is_object() ? payload.find(field) : nullptr;
}

bool within_distance(const json::Value& payload, const Step::StDWithin& s) {
  if (!finite_point(s.lat, s.lon) || !std::isfinite(s.max_meters)) return false;
  std::vector<Ring> rings = payload_geometry_rings(payload);
  if (!rings.empty()) return point_geometry_distance(s.lat, s.lon, rings) <= s.max_meters;
  std::optional<GeoPoint> c = geometry_centroid(payload);
  return c && vincenty_distance(c->lat, c->lon, s.lat, s.lon) <= s.max_meters;
}

// One named arm per spatial kind; the other kinds never reach it.
struct PayloadTest {
  const json::Value& payload;
  bool operator()(const Step::StDWithin& s) const { return within_distance(payload, s); }
  bool operator()(const Step::StContainsPoint& s) const { return payload_contains_point(payload, s.lat, s.lon); }
  bool operator()(const Step::StWithin& s) const { return payload_within_polygon(payload, s.ring); }
  bool operator()(const Step::StContains& s) const { return payload_contains_points(payload, s.ring); }
  bool operator()(const Step::StIntersects& s) const { return payload_intersects_polygon(payload, s.ring); }
  bool operator()(const Step::StDistance& s) const {
    const json::Value* m = member_of(payload, s.field);
    if (m == nullptr) return false;
    std::optional<double> d = geometry_point_distance(*m, s.lat, s.lon);
    return d && *d < s.max_meters;
  }
  bool operator()(const Step::StLength& s) const {
    const json::Value* m = member_of(payload, s.field);
    return m != nullptr && geometry_length(*m) > s.threshold;
  }
  bool operator()(const Step::StPerimeter& s) const {
    const json::Value* m = member_of(payload, s.field);
    std::optional<double> v = m ? geometry_perimeter(*m) : std::nullopt;
    return v && *v > s.threshold;
  }
  bool operator()(const Step::StArea& s) const {
    const json::Value* m = member_of(payload, s.field);
    std::optional<double> v = m ? geometry_area(*m) : std::nullopt;
    return v && *v > s.threshold;
  }
  template <typename Other>
  bool operator()(const Other&) const {
    return false;
  }
};

// ---- What a test reads of a payload.

// The member a step's test reads: the named one of a measure, else
// "geometry", where payload_geometry looks first.
std::string_view tested_member(const Step& step) {
  if (const auto* s = std::get_if<Step::StDistance>(&step.kind)) return s->field;
  if (const auto* s = std::get_if<Step::StLength>(&step.kind)) return s->field;
  if (const auto* s = std::get_if<Step::StPerimeter>(&step.kind)) return s->field;
  if (const auto* s = std::get_if<Step::StArea>(&step.kind)) return s->field;
  return "geometry";
}

// A payload a test answers on as it would on the node's whole payload,
// parsing as little as it can: an object of the tested member alone, read
// by the member reader. The predicates (`geometry` true) take "geometry"
// when it has a vertex and otherwise search the other members, so only
// then is the whole payload parsed. None for a node whose payload cannot
// be read.
std::optional<json::Value> read_tested(const StoreView& db, uint64_t id, std::string_view name, bool geometry) {
  std::string scratch;
  json::Object members = node_field_values(db, id, std::span<const std::string_view>(&name, 1), scratch);
  if (!geometry) return json::Value(std::move(members));
  auto g = members.find(name);
  if (g != members.end() && !geometry_vertices(g->second).empty()) return json::Value(std::move(members));
  return node_payload(db, id);
}

std::optional<json::Value> tested_payload(const StoreView& db, uint64_t id, const Step& step) {
  const std::string_view name = tested_member(step);
  const bool measure = std::holds_alternative<Step::StDistance>(step.kind) ||
                       std::holds_alternative<Step::StLength>(step.kind) ||
                       std::holds_alternative<Step::StPerimeter>(step.kind) ||
                       std::holds_alternative<Step::StArea>(step.kind);
  return read_tested(db, id, name, !measure);
}

// ---- Running a test over the list.

template <typename Pass>
void keep_passing(Pipeline& p, Pass&& pass) {
  std::erase_if(p.list, [&](uint64_t id) { return !pass(id); });
}

// The step as the source: its candidates that pass, in candidate order.
template <typename Pass>
void source_from(Pipeline& p, std::vector<uint64_t> candidates, Pass&& pass) {
  std::erase_if(candidates, [&](uint64_t id) { return !pass(id); });
  p.list = std::move(candidates);
  p.members_only = false;
}

// Candidates from the grid: as the source, tested in their order; as a
// filter, the list's ids among them that pass.
template <typename Pass>
void from_grid(Pipeline& p, std::vector<uint64_t> candidates, Pass&& pass) {
  if (!p.list_set) return source_from(p, std::move(candidates), pass);
  IdSet among(candidates);
  keep_passing(p, [&](uint64_t id) { return among.contains(id) && pass(id); });
}

void scan(Pipeline& p, const Step& step) {
  auto pass = [&](uint64_t id) { return spatial_node_test(p.db, id, step); };
  if (!p.list_set) return source_from(p, every_node_id(p.db), pass);
  keep_passing(p, pass);
}

// ---- StDWithin with a grid.

// The grid's verdict for one candidate; the same as the scan's (but for a
// polygon whose ring is a single position, which the scan never finds).
// Points are decided by their summary, polygons by their cached rings;
// otherwise the
// latitude gap may rule a node out (edges can bulge poleward of the box by
// great_circle_bulge), and the payload decides the rest.
bool within_distance_grid(const StoreView& db, const SpatialGrid& g, uint64_t id, const Step& step) {
  const auto& s = std::get<Step::StDWithin>(step.kind);
  const SpatialMeta* m = g.meta(id);
  if (m == nullptr) return false;
  if (m->is_point()) {
    // A point is measured by Vincenty; a polygon whose vertices all lie on
    // one point by the sphere. Where the two agree the summary decides.
    const bool ellipsoid = vincenty_distance(m->centroid_lat, m->centroid_lon, s.lat, s.lon) <= s.max_meters;
    const bool sphere = haversine_distance({m->centroid_lat, m->centroid_lon}, {s.lat, s.lon}) <= s.max_meters;
    if (ellipsoid == sphere) return ellipsoid;
    return spatial_node_test(db, id, step);
  }
  if (const std::vector<Ring>* rings = g.rings(id)) return point_geometry_distance(s.lat, s.lon, *rings) <= s.max_meters;
  // (A box past a pole has no such bound: its latitudes wrap.)
  if (m->bbox_min_lat >= -90.0 && m->bbox_max_lat <= 90.0) {
    const double bulge = great_circle_bulge(*m);
    const double below = m->bbox_min_lat - bulge - s.lat, above = s.lat - (m->bbox_max_lat + bulge);
    const double gap = std::max({below, above, 0.0});
    if (gap * kToRad * kLatitudeMetres > s.max_meters) return false;
  }
  return spatial_node_test(db, id, step);
}

std::vector<uint64_t> within_distance_candidates(const SpatialGrid& g, const Step::StDWithin& s) {
  std::vector<GeoBox> boxes = radius_boxes(s.lat, s.lon, s.max_meters);
  for (GeoBox& b : boxes) {
    b.min_lat -= g.max_bulge();
    b.max_lat += g.max_bulge();
  }
  return query_reach(g, boxes);
}

void within_distance_step(Pipeline& p, const SpatialGrid& g, const Step& step) {
  from_grid(p, within_distance_candidates(g, std::get<Step::StDWithin>(step.kind)),
            [&](uint64_t id) { return within_distance_grid(p.db, g, id, step); });
}

// ---- StContainsPoint with a grid, and its diagnostics.

bool debug_enabled() {
  const char* v = std::getenv("QD_DEBUG");
  if (v == nullptr) return false;
  std::string_view text(v);
  for (size_t i = 0; i < text.size();) {
    Utf8Char c = decode_utf8(text, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

bool box_holds(const SpatialMeta& m, double lat, double lon) {
  return m.bbox_min_lat <= lat && lat <= m.bbox_max_lat && m.bbox_min_lon <= lon && lon <= m.bbox_max_lon;
}

bool contains_point_grid(const StoreView& db, const SpatialGrid& g, uint64_t id, const Step::StContainsPoint& s) {
  // 1 and 0 are the rings cache's answer; 2, not cached, reads the payload.
  const uint8_t cached = g.contains_point_cached(id, s.lat, s.lon);
  if (cached != 2) return cached == 1;
  std::optional<json::Value> payload = read_tested(db, id, "geometry", true);
  return payload && payload_contains_point(*payload, s.lat, s.lon);
}

// The ids of the 3 x 3 cells around the point, then the oversized ids,
// whose box holds the point.
std::vector<uint64_t> containing_candidates(const SpatialGrid& g, double lat, double lon) {
  std::vector<uint64_t> out;
  IdSet met;
  const int64_t a = cell_index(lat, g.cell_size()), b = cell_index(lon, g.cell_size());
  auto consider = [&](uint64_t id) {
    const SpatialMeta* m = g.meta(id);
    if (m != nullptr && box_holds(*m, lat, lon) && met.insert(id)) out.push_back(id);
  };
  for (int64_t da = -1; da <= 1; ++da) {
    for (int64_t db = -1; db <= 1; ++db) {
      const int64_t x = a + da, y = b + db;
      if (x < INT32_MIN || x > INT32_MAX || y < INT32_MIN || y > INT32_MAX) continue;
      if (const std::vector<uint64_t>* ids = g.cell(static_cast<int32_t>(x), static_cast<int32_t>(y)))
        for (uint64_t id : *ids) consider(id);
    }
  }
  for (uint64_t id : g.oversized()) consider(id);
  return out;
}

// The same ids, in no particular order, from the point's own cell: a box
// that holds the point covers that cell, since cell_index is monotone.
std::vector<uint64_t> holding_candidates(const SpatialGrid& g, double lat, double lon) {
  std::vector<uint64_t> out;
  auto consider = [&](uint64_t id) {
    const SpatialMeta* m = g.meta(id);
    if (m != nullptr && box_holds(*m, lat, lon)) out.push_back(id);
  };
  if (const std::vector<uint64_t>* ids = g.cell(cell_index(lat, g.cell_size()), cell_index(lon, g.cell_size())))
    for (uint64_t id : *ids) consider(id);
  for (uint64_t id : g.oversized()) consider(id);
  return out;
}

void contains_point_step(Pipeline& p, const SpatialGrid& g, const Step::StContainsPoint& s) {
  const bool debug = debug_enabled();
  const auto start = std::chrono::steady_clock::now();
  auto pass = [&](uint64_t id) { return contains_point_grid(p.db, g, id, s); };
  std::string line;
  if (!p.list_set) {
    std::vector<uint64_t> candidates = containing_candidates(g, s.lat, s.lon);
    const size_t count = candidates.size();
    source_from(p, std::move(candidates), pass);
    if (debug) line = "STARTER n_in=0 grid_cands=" + std::to_string(count) + " out=" + std::to_string(p.list.size());
  } else {
    const size_t n_in = p.list.size();
    size_t cached = 0;
    if (debug)
      for (uint64_t id : p.list) cached += g.contains_point_cached(id, s.lat, s.lon) != 2;
    keep_passing(p, pass);
    if (debug)
      line = "FILTER n_in=" + std::to_string(n_in) + " cached_rings=" + std::to_string(cached) + "/" +
             std::to_string(n_in) + " out=" + std::to_string(p.list.size());
  }
  if (!debug) return;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  std::string text = "[QD_DEBUG] StContains " + line + " " + format_duration(ns < 0 ? 0 : uint64_t(ns)) + "\n";
  std::fputs(text.c_str(), stderr);
}

// ---- Ring steps with a grid.

// The box of a ring, NaN coordinates left out; inverted when empty.
GeoBox ring_box(const Ring& ring) {
  constexpr double kMax = std::numeric_limits<double>::max();
  GeoBox b{kMax, kMax, -kMax, -kMax};
  for (const GeoPoint& q : ring) {
    if (q.lat < b.min_lat) b.min_lat = q.lat;
    if (q.lat > b.max_lat) b.max_lat = q.lat;
    if (q.lon < b.min_lon) b.min_lon = q.lon;
    if (q.lon > b.max_lon) b.max_lon = q.lon;
  }
  return b;
}

// The summary check before the exact test: StWithin needs the node's box
// inside the query box, StContains the query box inside the node's.
bool box_admits(const SpatialGrid& g, uint64_t id, const Step& step, const GeoBox& q) {
  const SpatialMeta* m = g.meta(id);
  if (m == nullptr) return false;
  if (std::holds_alternative<Step::StWithin>(step.kind))
    return m->bbox_min_lat >= q.min_lat && m->bbox_max_lat <= q.max_lat && m->bbox_min_lon >= q.min_lon &&
           m->bbox_max_lon <= q.max_lon;
  if (std::holds_alternative<Step::StContains>(step.kind))
    return m->bbox_min_lat <= q.min_lat && m->bbox_max_lat >= q.max_lat && m->bbox_min_lon <= q.min_lon &&
           m->bbox_max_lon >= q.max_lon;
  return true;
}

std::vector<uint64_t> ring_candidates(const SpatialGrid& g, const Ring& ring) {
  const GeoBox q = ring_box(ring);
  return g.query_bbox(q.min_lat, q.min_lon, q.max_lat, q.max_lon);
}

void ring_step(Pipeline& p, const SpatialGrid& g, const Step& step, const Ring& ring) {
  const GeoBox q = ring_box(ring);
  from_grid(p, ring_candidates(g, ring),
            [&](uint64_t id) { return box_admits(g, id, step, q) && spatial_node_test(p.db, id, step); });
}

// ---- StDistance with a grid: the grid indexes each node's own geometry,
// so it narrows only a step that measures the "geometry" member.

bool distance_uses_grid(const Step::StDistance& s) { return s.field == "geometry" && std::isfinite(s.max_meters); }

std::vector<uint64_t> distance_candidates(const SpatialGrid& g, const Step::StDistance& s) {
  std::vector<GeoBox> boxes = radius_boxes(s.lat, s.lon, s.max_meters);
  return query_reach(g, boxes);
}

void distance_step(Pipeline& p, const SpatialGrid& g, const Step& step) {
  const auto& s = std::get<Step::StDistance>(step.kind);
  if (!distance_uses_grid(s)) return scan(p, step);
  from_grid(p, distance_candidates(g, s), [&](uint64_t id) { return spatial_node_test(p.db, id, step); });
}

// The candidates each arm narrows to, for a step right after a collection
// source (each arm keeps only ids among them, or, for the point
// containment filter, only ids whose box holds the point, which are);
// none for the measures that test every node.
struct CandidateArm {
  const SpatialGrid& g;
  using Ids = std::optional<std::vector<uint64_t>>;
  Ids operator()(const Step::StDWithin& s) const { return within_distance_candidates(g, s); }
  // Under QD_DEBUG the filter's line reports the whole collection, as
  // the step sees it without this narrowing.
  Ids operator()(const Step::StContainsPoint& s) const {
    if (debug_enabled()) return std::nullopt;
    return holding_candidates(g, s.lat, s.lon);
  }
  Ids operator()(const Step::StWithin& s) const { return ring_candidates(g, s.ring); }
  Ids operator()(const Step::StContains& s) const { return ring_candidates(g, s.ring); }
  Ids operator()(const Step::StIntersects& s) const { return ring_candidates(g, s.ring); }
  Ids operator()(const Step::StDistance& s) const {
    if (!distance_uses_grid(s)) return std::nullopt;
    return distance_candidates(g, s);
  }
  Ids operator()(const Step::StLength&) const { return std::nullopt; }
  Ids operator()(const Step::StPerimeter&) const { return std::nullopt; }
  Ids operator()(const Step::StArea&) const { return std::nullopt; }
  template <typename Other>
  Ids operator()(const Other&) const {
    return std::nullopt;
  }
};

// One arm per spatial kind; the grid decides which candidates each tests.
struct GridArm {
  Pipeline& p;
  const SpatialGrid& g;
  const Step& step;
  void operator()(const Step::StDWithin&) const { within_distance_step(p, g, step); }
  void operator()(const Step::StContainsPoint& s) const { contains_point_step(p, g, s); }
  void operator()(const Step::StWithin& s) const { ring_step(p, g, step, s.ring); }
  void operator()(const Step::StContains& s) const { ring_step(p, g, step, s.ring); }
  void operator()(const Step::StIntersects& s) const { ring_step(p, g, step, s.ring); }
  void operator()(const Step::StDistance&) const { distance_step(p, g, step); }
  // The measures never use the grid.
  void operator()(const Step::StLength&) const { scan(p, step); }
  void operator()(const Step::StPerimeter&) const { scan(p, step); }
  void operator()(const Step::StArea&) const { scan(p, step); }
  template <typename Other>
  void operator()(const Other&) const {}
};

}  // namespace

bool is_spatial_step(const Step& step) {
  const size_t k = step.index();
  return k >= step_index<Step::StDWithin> && k <= step_index<Step::StArea>;
}

bool spatial_node_test(const StoreView& db, uint64_t id, const Step& step) {
  std::optional<json::Value> payload = tested_payload(db, id, step);
  if (!payload) return false;
  return spatial_payload_test(*payload, step);
}

bool spatial_payload_test(const json::Value& payload, const Step& step) {
  return std::visit(PayloadTest{payload}, step.kind);
}

std::optional<std::vector<uint64_t>> spatial_source_candidates(const StoreView& db, uint64_t collection_hash,
                                                               const Step& step) {
  const SpatialGrid* g = spatial_grid(db);
  if (g == nullptr || !is_spatial_step(step)) return std::nullopt;
  std::optional<std::vector<uint64_t>> ids = std::visit(CandidateArm{*g}, step.kind);
  if (ids) std::erase_if(*ids, [&](uint64_t id) { return !node_in_collection(db, id, collection_hash); });
  return ids;
}

void run_spatial_step(Pipeline& p, const Step& step) {
  const SpatialGrid* g = spatial_grid(p.db);
  if (g == nullptr) return scan(p, step);
  std::visit(GridArm{p, *g, step}, step.kind);
}

std::string format_duration(uint64_t ns) {
  if (ns == 0) return "0ns";
  struct Unit {
    uint64_t size;
    int digits;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1000000000, 9, "s"}, {1000000, 6, "ms"}, {1000, 3, "\u00b5s"}, {1, 0, "ns"}};
  for (const Unit& u : kUnits) {
    if (ns < u.size) continue;
    std::string out = std::to_string(ns / u.size);
    if (uint64_t rest = ns % u.size) {
      std::string frac = std::to_string(rest);
      frac.insert(0, static_cast<size_t>(u.digits) - frac.size(), '0');
      while (frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
    return out + u.name;
  }
  return "0ns";
}

}  // namespace quendal::query
