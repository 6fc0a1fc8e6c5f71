// The spatial grid: an in-memory index of node geometries on a uniform
// latitude/longitude grid, so that the spatial steps of a query look at the
// nodes near a place instead of every node. It never changes an answer:
// every search returns a superset of the nodes that can match, and the
// caller applies the exact test.
//
// Invariants:
// (1) An id is in `metas` exactly when it is listed in every cell of its
//     box (at most kMaxCellsPerNode of them), or, when its box covers more
//     cells than that, in `oversized` instead. Every search box-tests the
//     oversized ids after its cell walk, so a country-sized polygon is
//     found near its edges however small the cells are.
// (2) `cell_size` is fixed when the grid is built; the size that listed a
//     node is the one that removes it.
// (3) A `rings` entry holds the outer rings of the node's current geometry;
//     removing (or storing again) a node drops it.
// (4) `point_count` counts the ids whose box is a single point inside
//     latitude [-90, 90] and longitude [-180, 180]: each lies in one cell.
// (5) `wrapping` lists, besides their cells, the ids whose box spans 180
//     degrees of longitude or more, or reaches outside latitude [-90, 90]
//     or longitude [-180, 180]. A geometry with an edge from one side of
//     +-180 to the other (a longitude step over 180 degrees) is among them:
//     the box holds its vertices, but that edge runs the short way round,
//     outside the box. Distance searches take every wrapping id as a
//     candidate, and `max_bulge` leaves them out.
//
// Cells are not wrapped at the antimeridian or the poles. Cell and range
// arithmetic runs in 64 bits, and a search never probes more cells than
// the grid holds, so huge or non-finite boxes cost no more than a walk of
// the grid.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "geo/geojson.h"
#include "geo/spatial_meta.h"

namespace quendal {

using GridNodeId = uint64_t;

inline constexpr int64_t kMaxCellsPerNode = 10000;

struct CellKey {
  int32_t lat_cell = 0;
  int32_t lon_cell = 0;
  friend bool operator==(CellKey, CellKey) = default;
  friend auto operator<=>(CellKey, CellKey) = default;
};

// floor(x / cell_size) saturated to 32 bits; NaN gives 0.
int32_t cell_index(double x, double cell_size);

class SpatialGrid {
 public:
  using Item = std::pair<GridNodeId, SpatialMeta>;

  // A grid holding every item, with a cell size fitted to their extent and
  // count; the rings cache is empty.
  static SpatialGrid build(std::span<const Item> items);
  // The cells a box covers, latitude-major; none (and `oversized` set)
  // when they are more than kMaxCellsPerNode, or the count overflows.
  static std::vector<CellKey> cells_of_bbox(double cell_size, const SpatialMeta& meta, bool& oversized);

  explicit SpatialGrid(double cell_size = 0.01) : cell_size_(cell_size) {}

  // Lists the node in its cells and sets its summary.
  // Requires: the id is not in the grid (remove it first).
  void insert(GridNodeId id, const SpatialMeta& meta);
  // Takes the node out of its cells, the summaries and the rings cache;
  // cells it leaves empty stay. Nothing for an unknown id.
  void remove(GridNodeId id);
  void set_rings(GridNodeId id, std::vector<Ring> rings);

  // The ids whose box meets the query box (bounds included), each once, in
  // order of discovery: cells latitude-major, then the oversized ids. An
  // inverted or NaN box finds nothing.
  std::vector<GridNodeId> query_bbox(double min_lat, double min_lon, double max_lat, double max_lon) const;
  // 2: not cached; 1: inside a cached ring of more than two points; 0:
  // cached and outside.
  uint8_t contains_point_cached(GridNodeId id, double lat, double lon) const;

  double cell_size() const { return cell_size_; }
  size_t size() const { return metas_.size(); }
  // Every node is a valid single point (invariant 4).
  bool all_points() const { return point_count_ == metas_.size(); }
  const SpatialMeta* meta(GridNodeId id) const;
  const std::vector<Ring>* rings(GridNodeId id) const;
  const std::vector<GridNodeId>* cell(int32_t lat_cell, int32_t lon_cell) const;
  const std::vector<GridNodeId>& oversized() const { return oversized_; }
  const std::vector<GridNodeId>& wrapping() const { return wrapping_; }
  size_t cell_count() const { return cells_.size(); }
  // The largest great_circle_bulge of any node ever inserted but the
  // wrapping ones: a search for distances to ring edges widens its box by
  // this much in latitude.
  double max_bulge() const { return max_bulge_; }

  // Appends the spatialgrid.bin image (spatial_grid_file.h).
  void encode(std::string& out) const;
  // For the file writer: every cell and every summary, in no order.
  template <typename F>
  void for_each_cell(F&& f) const {
    for (const auto& [key, ids] : cells_) f(unpack(key), ids);
  }
  template <typename F>
  void for_each_meta(F&& f) const {
    for (const auto& [id, m] : metas_) f(id, m);
  }

 private:
  static uint64_t pack(CellKey k) {
    return (uint64_t{static_cast<uint32_t>(k.lat_cell)} << 32) | static_cast<uint32_t>(k.lon_cell);
  }
  static CellKey unpack(uint64_t k) {
    return {static_cast<int32_t>(static_cast<uint32_t>(k >> 32)), static_cast<int32_t>(static_cast<uint32_t>(k))};
  }
  bool single_cell(const SpatialMeta& m) const;

  double cell_size_;
  std::unordered_map<uint64_t, std::vector<GridNodeId>> cells_;
  std::unordered_map<GridNodeId, SpatialMeta> metas_;
  std::unordered_map<GridNodeId, std::vector<Ring>> rings_;
  std::vector<GridNodeId> oversized_;
  std::vector<GridNodeId> wrapping_;
  size_t point_count_ = 0;
  double max_bulge_ = 0.0;
};

// How far, in degrees of latitude, a great-circle arc between two points of
// the box can reach beyond the box (poleward, at most to the pole).
double great_circle_bulge(const SpatialMeta& meta);

// A latitude/longitude box, latitude first.
struct GeoBox {
  double min_lat = 0, min_lon = 0, max_lat = 0, max_lon = 0;
};

// Boxes that together contain every point within `meters` of (lat, lon):
// half-height d/1000 x 1.01/111 degrees, half-width asin(sin h / cos lat);
// the whole longitude range when the box reaches a pole; a box crossing
// +-180 comes with its copy shifted by 360 degrees. Empty for a negative
// or non-finite distance or point.
std::vector<GeoBox> radius_boxes(double lat, double lon, double meters);
// query_bbox over several boxes, ids merged without repeats.
std::vector<GridNodeId> query_boxes(const SpatialGrid& grid, std::span<const GeoBox> boxes);
// The candidates of a distance search around a point: query_boxes over
// the boxes, then the wrapping ids it did not find (invariant 5).
std::vector<GridNodeId> query_reach(const SpatialGrid& grid, std::span<const GeoBox> boxes);

// One answer of the k-nearest search: its distance, the rank that orders
// equal distances, and the node.
struct KnnHit {
  double distance;
  uint64_t rank;
  GridNodeId id;
};

// What the k-nearest search asks of its caller about a node it meets.
struct KnnFilter {
  // The node's rank among equal distances, or none to leave it out.
  std::function<std::optional<uint64_t>(GridNodeId)> rank;
  // The node's exact distance in metres; never below the geodesic distance
  // from the query point to the node's box (so, for instance, the distance
  // to the nearest of its vertices).
  std::function<double(GridNodeId, const SpatialMeta&)> distance;
};

// The k nearest nodes that the filter keeps, nearest first, equal
// distances by rank: exactly the first k of ranking every kept node. Cells
// are visited ring by ring around (lat, lon); a cell or node whose box lies
// farther than the current k-th distance is passed over unmeasured, and
// the search stops once the unvisited area lies farther than that. Nodes
// may be points or boxes over many cells (each measured once). When the
// rings would cross +-180, reach a pole or pass ring 2001 first, every
// node is considered instead. None when a distance is NaN (there is no
// order to follow then).
// Requires: lat and lon finite.
std::optional<std::vector<KnnHit>> knn_search(const SpatialGrid& grid, double lat, double lon, size_t k,
                                              const KnnFilter& filter);

}  // namespace quendal
