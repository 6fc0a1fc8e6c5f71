// The spatial grid: cells, summaries, the rings cache, box searches and the
// k-nearest ring search.
#include "geo/spatial_grid.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <compare>
#include <limits>
#include <unordered_set>

#include "geo/geodesy.h"
#include "geo/predicates.h"

namespace quendal {
namespace {

constexpr double kMaxF64 = std::numeric_limits<double>::max();
constexpr double kToRad = 0.017453292519943295;

bool meets(const SpatialMeta& m, double min_lat, double min_lon, double max_lat, double max_lon) {
  return max_lon >= m.bbox_min_lon && max_lat >= m.bbox_min_lat && min_lat <= m.bbox_max_lat &&
         min_lon <= m.bbox_max_lon;
}

bool is_valid_point(const SpatialMeta& m) {
  return m.is_point() && m.bbox_min_lat >= -90.0 && m.bbox_min_lat <= 90.0 && m.bbox_min_lon >= -180.0 &&
         m.bbox_min_lon <= 180.0;
}

// Invariant 5 of the grid: a box whose distances may be measured past its
// longitude range, the short way round the globe.
bool is_wrapping(const SpatialMeta& m) {
  const bool inside = m.bbox_min_lat >= -90.0 && m.bbox_max_lat <= 90.0 && m.bbox_min_lon >= -180.0 &&
                      m.bbox_max_lon <= 180.0;
  return !inside || m.bbox_max_lon - m.bbox_min_lon >= 180.0;
}

// The number of cells of an inclusive index range pair; -1 when a range
// is inverted. Computed wide, so no range overflows.
__int128 range_cells(int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
  if (a1 < a0 || b1 < b0) return -1;
  return static_cast<__int128>(a1 - a0 + 1) * static_cast<__int128>(b1 - b0 + 1);
}

}  // namespace

int32_t cell_index(double x, double cell_size) {
  const double f = std::floor(x / cell_size);
  if (std::isnan(f)) return 0;
  if (f <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  if (f >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(f);
}

std::vector<CellKey> SpatialGrid::cells_of_bbox(double cell_size, const SpatialMeta& m, bool& oversized) {
  const int64_t a0 = cell_index(m.bbox_min_lat, cell_size), a1 = cell_index(m.bbox_max_lat, cell_size);
  const int64_t b0 = cell_index(m.bbox_min_lon, cell_size), b1 = cell_index(m.bbox_max_lon, cell_size);
  std::vector<CellKey> out;
  const __int128 count = range_cells(a0, a1, b0, b1);
  oversized = count > kMaxCellsPerNode || count <= 0;
  if (oversized) return out;
  out.reserve(static_cast<size_t>(count));
  for (int64_t a = a0; a <= a1; ++a)
    for (int64_t b = b0; b <= b1; ++b) out.push_back({static_cast<int32_t>(a), static_cast<int32_t>(b)});
  return out;
}

SpatialGrid SpatialGrid::build(std::span<const Item> items) {
  if (items.empty()) return SpatialGrid(0.01);
  double min_lat = kMaxF64, min_lon = kMaxF64, max_lat = -kMaxF64, max_lon = -kMaxF64;
  for (const auto& [id, m] : items) {
    if (m.bbox_min_lat < min_lat) min_lat = m.bbox_min_lat;
    if (m.bbox_min_lon < min_lon) min_lon = m.bbox_min_lon;
    if (m.bbox_max_lat > max_lat) max_lat = m.bbox_max_lat;
    if (m.bbox_max_lon > max_lon) max_lon = m.bbox_max_lon;
  }
  const double lat_extent = max_lat - min_lat, lon_extent = max_lon - min_lon;
  double e = std::isnan(lat_extent) ? lon_extent : std::isnan(lon_extent) ? lat_extent : std::max(lat_extent, lon_extent);
  const double q = e / std::max(std::sqrt(static_cast<double>(items.size()) * 0.25), 1.0);
  SpatialGrid grid(std::isnan(q) ? q : std::clamp(q, 0.0005, 1.0));
  grid.metas_.reserve(items.size());
  for (const auto& [id, m] : items) grid.insert(id, m);
  return grid;
}

void SpatialGrid::insert(GridNodeId id, const SpatialMeta& meta) {
  assert(metas_.find(id) == metas_.end());
  bool oversized = false;
  for (CellKey k : cells_of_bbox(cell_size_, meta, oversized)) cells_[pack(k)].push_back(id);
  if (oversized) oversized_.push_back(id);
  metas_[id] = meta;
  if (is_valid_point(meta)) ++point_count_;
  else if (is_wrapping(meta)) wrapping_.push_back(id);
  else max_bulge_ = std::max(max_bulge_, great_circle_bulge(meta));
}

double great_circle_bulge(const SpatialMeta& m) {
  if (m.is_point()) return 0.0;
  const double width = m.bbox_max_lon - m.bbox_min_lon;
  const double phi = std::max(std::fabs(m.bbox_min_lat), std::fabs(m.bbox_max_lat));
  if (!(phi < 90.0)) return 0.0;
  if (!(width < 180.0)) return 90.0 - phi;
  // The vertex of a great circle through two points at latitude phi, half
  // the width apart on either side of it.
  const double top = std::atan(std::tan(phi * kToRad) / std::cos(width / 2.0 * kToRad)) / kToRad;
  return std::max(0.0, top - phi);
}

void SpatialGrid::remove(GridNodeId id) {
  rings_.erase(id);
  auto it = metas_.find(id);
  if (it == metas_.end()) return;
  const SpatialMeta meta = it->second;
  metas_.erase(it);
  if (is_valid_point(meta)) --point_count_;
  bool oversized = false;
  for (CellKey k : cells_of_bbox(cell_size_, meta, oversized)) {
    auto cell = cells_.find(pack(k));
    if (cell != cells_.end()) std::erase(cell->second, id);
  }
  if (oversized) std::erase(oversized_, id);
  if (is_wrapping(meta)) std::erase(wrapping_, id);
}

void SpatialGrid::set_rings(GridNodeId id, std::vector<Ring> rings) { rings_[id] = std::move(rings); }

const SpatialMeta* SpatialGrid::meta(GridNodeId id) const {
  auto it = metas_.find(id);
  return it == metas_.end() ? nullptr : &it->second;
}

const std::vector<Ring>* SpatialGrid::rings(GridNodeId id) const {
  auto it = rings_.find(id);
  return it == rings_.end() ? nullptr : &it->second;
}

const std::vector<GridNodeId>* SpatialGrid::cell(int32_t lat_cell, int32_t lon_cell) const {
  auto it = cells_.find(pack({lat_cell, lon_cell}));
  return it == cells_.end() ? nullptr : &it->second;
}

bool SpatialGrid::single_cell(const SpatialMeta& m) const {
  return cell_index(m.bbox_min_lat, cell_size_) == cell_index(m.bbox_max_lat, cell_size_) &&
         cell_index(m.bbox_min_lon, cell_size_) == cell_index(m.bbox_max_lon, cell_size_);
}

std::vector<GridNodeId> SpatialGrid::query_bbox(double min_lat, double min_lon, double max_lat,
                                                double max_lon) const {
  std::vector<GridNodeId> out;
  if (!(min_lat <= max_lat) || !(min_lon <= max_lon)) return out;
  const int64_t a0 = cell_index(min_lat, cell_size_), a1 = cell_index(max_lat, cell_size_);
  const int64_t b0 = cell_index(min_lon, cell_size_), b1 = cell_index(max_lon, cell_size_);
  // A node can be met twice only when both it and the query span cells.
  const bool multi = a0 != a1 || b0 != b1;
  std::unordered_set<GridNodeId> met;
  auto visit = [&](const std::vector<GridNodeId>& ids) {
    for (GridNodeId id : ids) {
      auto m = metas_.find(id);
      if (m == metas_.end()) continue;
      if (multi && !single_cell(m->second) && !met.insert(id).second) continue;
      if (meets(m->second, min_lat, min_lon, max_lat, max_lon)) out.push_back(id);
    }
  };
  if (range_cells(a0, a1, b0, b1) <= static_cast<__int128>(cells_.size())) {
    for (int64_t a = a0; a <= a1; ++a)
      for (int64_t b = b0; b <= b1; ++b)
        if (const std::vector<GridNodeId>* ids = cell(static_cast<int32_t>(a), static_cast<int32_t>(b))) visit(*ids);
  } else {
    // More cells in range than in the grid: walk the grid's cells in the
    // same latitude-major order instead of probing empty ones.
    std::vector<CellKey> keys;
    for (const auto& [packed, ids] : cells_) {
      CellKey k = unpack(packed);
      if (k.lat_cell >= a0 && k.lat_cell <= a1 && k.lon_cell >= b0 && k.lon_cell <= b1) keys.push_back(k);
    }
    std::sort(keys.begin(), keys.end());
    for (CellKey k : keys) visit(cells_.at(pack(k)));
  }
  for (GridNodeId id : oversized_) {
    const SpatialMeta& m = metas_.at(id);
    if (meets(m, min_lat, min_lon, max_lat, max_lon)) out.push_back(id);
  }
  return out;
}

uint8_t SpatialGrid::contains_point_cached(GridNodeId id, double lat, double lon) const {
  const std::vector<Ring>* r = rings(id);
  if (r == nullptr) return 2;
  return rings_contain_point(*r, lat, lon) ? 1 : 0;
}

std::vector<GeoBox> radius_boxes(double lat, double lon, double meters) {
  std::vector<GeoBox> out;
  if (!std::isfinite(lat) || !std::isfinite(lon) || !std::isfinite(meters) || meters < 0) return out;
  const double h = meters / 1000.0 * 1.01 / 111.0;
  const double sin_h = std::sin(std::min(h, 90.0) * kToRad);
  const double cos_lat = std::cos(lat * kToRad);
  const bool whole = lat + h >= 90.0 || lat - h <= -90.0 || sin_h >= cos_lat;
  if (whole) {
    out.push_back({lat - h, -std::numeric_limits<double>::infinity(), lat + h,
                   std::numeric_limits<double>::infinity()});
    return out;
  }
  const double w = std::asin(sin_h / cos_lat) / kToRad;
  out.push_back({lat - h, lon - w, lat + h, lon + w});
  if (lon - w < -180.0) out.push_back({lat - h, lon - w + 360.0, lat + h, lon + w + 360.0});
  if (lon + w > 180.0) out.push_back({lat - h, lon - w - 360.0, lat + h, lon + w - 360.0});
  return out;
}

std::vector<GridNodeId> query_boxes(const SpatialGrid& grid, std::span<const GeoBox> boxes) {
  if (boxes.size() == 1) return grid.query_bbox(boxes[0].min_lat, boxes[0].min_lon, boxes[0].max_lat, boxes[0].max_lon);
  std::vector<GridNodeId> out;
  std::unordered_set<GridNodeId> seen;
  for (const GeoBox& b : boxes)
    for (GridNodeId id : grid.query_bbox(b.min_lat, b.min_lon, b.max_lat, b.max_lon))
      if (seen.insert(id).second) out.push_back(id);
  return out;
}

std::vector<GridNodeId> query_reach(const SpatialGrid& grid, std::span<const GeoBox> boxes) {
  std::vector<GridNodeId> out = query_boxes(grid, boxes);
  if (grid.wrapping().empty()) return out;
  std::unordered_set<GridNodeId> found(out.begin(), out.end());
  for (GridNodeId id : grid.wrapping())
    if (found.insert(id).second) out.push_back(id);
  return out;
}

// ---- k nearest.

namespace {

// Lower bounds of the geodesic distance, in metres, from a point at
// latitude `lat` to any point at least `dlat` degrees of latitude away, or
// at least `dlon` degrees of longitude away (after wrapping). Meridian
// degrees are never shorter than 110574 m; across longitude the nearest
// point lies on the great circle through the pole side, at an angle
// asin(cos lat sin dlon) (dlon capped at 90 degrees).
double lat_bound(double dlat) { return dlat * kToRad * 6335000.0; }
double lon_bound(double lat, double dlon) {
  const double c = std::fabs(std::cos(lat * kToRad)) * std::sin(std::min(dlon, 90.0) * kToRad);
  return std::asin(std::min(c, 1.0)) * 6300000.0;
}

struct KnnSearch {
  const SpatialGrid& grid;
  const KnnFilter& filter;
  double lat, lon;
  size_t k;
  // A max-heap: the worst kept hit on top.
  std::vector<KnnHit> heap;
  // Nodes over several cells already met (points lie in one cell).
  std::unordered_set<GridNodeId> met;
  // The wrapping nodes, considered before the cells (see run).
  std::unordered_set<GridNodeId> early;
  size_t cells_seen = 0;
  bool failed = false;

  // Nearer first, equal distances by rank (then id, for a total order).
  static bool before(const KnnHit& a, const KnnHit& b) {
    if (a.distance != b.distance) return a.distance < b.distance;
    return a.rank != b.rank ? a.rank < b.rank : a.id < b.id;
  }
  bool full() const { return heap.size() >= k; }
  double threshold() const { return full() ? heap.front().distance : std::numeric_limits<double>::infinity(); }

  // A lower bound of the distance from the query point to any point of the
  // box (longitudes wrapped); NaN for a box with NaN bounds.
  double box_bound(double lo_lat, double hi_lat, double lo_lon, double hi_lon) const {
    const double dlat = lat < lo_lat ? lo_lat - lat : lat > hi_lat ? lat - hi_lat : 0.0;
    double dlon = lon < lo_lon ? lo_lon - lon : lon > hi_lon ? lon - hi_lon : 0.0;
    const double far = std::max(std::fabs(lon - lo_lon), std::fabs(lon - hi_lon));
    dlon = std::min(dlon, std::max(0.0, 360.0 - far));
    return std::max(lat_bound(dlat), lon_bound(lat, dlon));
  }

  void consider(GridNodeId id, const SpatialMeta& m) {
    if (failed) return;
    const double s = grid.cell_size();
    const bool one_cell = cell_index(m.bbox_min_lat, s) == cell_index(m.bbox_max_lat, s) &&
                          cell_index(m.bbox_min_lon, s) == cell_index(m.bbox_max_lon, s);
    if (!one_cell && !met.insert(id).second) return;
    // Hot: most nodes met after the heap fills stop at this bound.
    if (full() && box_bound(m.bbox_min_lat, m.bbox_max_lat, m.bbox_min_lon, m.bbox_max_lon) > threshold()) return;
    std::optional<uint64_t> rank = filter.rank(id);
    if (!rank) return;
    const KnnHit hit{filter.distance(id, m), *rank, id};
    if (std::isnan(hit.distance)) {
      failed = true;
      return;
    }
    if (full()) {
      if (!before(hit, heap.front())) return;
      std::pop_heap(heap.begin(), heap.end(), before);
      heap.back() = hit;
    } else {
      heap.push_back(hit);
    }
    std::push_heap(heap.begin(), heap.end(), before);
  }

  void visit_cell(int64_t a, int64_t b) {
    const std::vector<GridNodeId>* ids = grid.cell(static_cast<int32_t>(a), static_cast<int32_t>(b));
    if (ids == nullptr) return;
    ++cells_seen;
    const double s = grid.cell_size();
    if (full() && box_bound(a * s, (a + 1) * s, b * s, (b + 1) * s) > threshold()) return;
    for (GridNodeId id : *ids) {
      if (!early.empty() && early.contains(id)) continue;
      if (const SpatialMeta* m = grid.meta(id)) consider(id, *m);
    }
  }

  void exhaustive() {
    heap.clear();
    met.clear();
    grid.for_each_meta([&](GridNodeId id, const SpatialMeta& m) { consider(id, m); });
  }

  void run() {
    for (GridNodeId id : grid.oversized())
      if (const SpatialMeta* m = grid.meta(id)) consider(id, *m);
    // A wrapping node may lie nearer than its cells say (a longitude past
    // +-180 stands for one on the other side), so the rings' stop rule
    // must not pass it over.
    for (GridNodeId id : grid.wrapping()) {
      if (!early.insert(id).second) continue;
      if (const SpatialMeta* m = grid.meta(id)) consider(id, *m);
    }
    const double s = grid.cell_size();
    const int64_t ca = cell_index(lat, s), cb = cell_index(lon, s);
    for (int64_t r = 0;; ++r) {
      // The square of rings 0..r: latitudes [ca - r, ca + r + 1) x s, and
      // longitudes likewise. It must stay inside the globe's coordinate
      // ranges for the bounds to hold.
      const double lat_lo = (ca - r) * s, lat_hi = (ca + r + 1) * s;
      const double lon_lo = (cb - r) * s, lon_hi = (cb + r + 1) * s;
      if (r > 2000 || lat_lo < -90.0 || lat_hi > 90.0 || lon_lo < -180.0 || lon_hi > 180.0) return exhaustive();
      if (r == 0) {
        visit_cell(ca, cb);
      } else {
        for (int64_t x = cb - r; x <= cb + r; ++x) {
          visit_cell(ca - r, x);
          visit_cell(ca + r, x);
        }
        for (int64_t y = ca - r + 1; y <= ca + r - 1; ++y) {
          visit_cell(y, cb - r);
          visit_cell(y, cb + r);
        }
      }
      if (failed) return;
      const double dlat = std::min(lat - lat_lo, lat_hi - lat);
      const double dlon = std::min({lon - lon_lo, lon_hi - lon, 180.0 - lon, 180.0 + lon});
      const double edge = std::min(lat_bound(dlat), lon_bound(lat, dlon));
      // Equal distances may still come with a smaller rank, so the search
      // goes on until the rest lies strictly farther.
      if ((full() && edge > threshold()) || cells_seen >= grid.cell_count()) return;
    }
  }
};

}  // namespace

std::optional<std::vector<KnnHit>> knn_search(const SpatialGrid& grid, double lat, double lon, size_t k,
                                              const KnnFilter& filter) {
  assert(std::isfinite(lat) && std::isfinite(lon));
  if (k == 0 || grid.size() == 0) return std::vector<KnnHit>{};
  KnnSearch search{grid, filter, lat, lon, k, {}, {}, {}, 0, false};
  search.heap.reserve(std::min(k, grid.size()) + 1);
  search.run();
  if (search.failed) return std::nullopt;
  std::vector<KnnHit> out = std::move(search.heap);
  std::sort(out.begin(), out.end(), KnnSearch::before);
  return out;
}

}  // namespace quendal
