// The spatial grid: cell sizes, cell listing, the oversized and wrapping
// lists, removal, box searches, the rings cache, radius boxes, the
// k-nearest search against a brute force, and the spatialgrid.bin image.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <tuple>

#include "geo/geodesy.h"
#include "geo/spatial_grid.h"
#include "geo/spatial_grid_file.h"

using namespace quendal;

namespace {

// A point is its own centroid and has a box of zero size. The fields run centroid, lower corner,
// upper corner, latitude first in each.
SpatialMeta point(double lat, double lon) { return {lat, lon, lat, lon, lat, lon}; }
// The centroid is the plain mean of the corners, with no thought for longitude wrapping: a box
// from -179 to 179 gets centroid longitude 0.
SpatialMeta box(double lat0, double lon0, double lat1, double lon1) {
  return {(lat0 + lat1) / 2, (lon0 + lon1) / 2, lat0, lon0, lat1, lon1};
}

// An empty grid and a single point, which has no extent, get fixed sizes. The 400 points form a 20
// by 20 lattice exactly one degree wide, because the divisor is 19, and their cell is 0.1. That
// size may carry rounding, so it is compared with a small tolerance.
TEST(SpatialGrid, CellSizeFollowsExtentAndCount) {
  EXPECT_EQ(SpatialGrid::build({}).cell_size(), 0.01);
  std::vector<SpatialGrid::Item> one{{1, point(3, 4)}};
  EXPECT_EQ(SpatialGrid::build(one).cell_size(), 0.0005);
  std::vector<SpatialGrid::Item> four;
  for (int i = 0; i < 4; ++i) four.push_back({uint64_t(i), point(i * 10.0 / 3, 0)});
  EXPECT_EQ(SpatialGrid::build(four).cell_size(), 1.0);
  std::vector<SpatialGrid::Item> many;
  for (int i = 0; i < 400; ++i) many.push_back({uint64_t(i), point((i % 20) / 19.0, (i / 20) / 19.0)});
  EXPECT_DOUBLE_EQ(SpatialGrid::build(many).cell_size(), 0.1);
}

// Indexes round down, not toward zero: -0.5 must give -1, or the cells on both sides of zero would
// merge into one of double width. NaN maps to 0, and quotients beyond 32 bits stop at the limits,
// since converting such a double to an integer is undefined in C++.
TEST(SpatialGrid, CellIndexes) {
  EXPECT_EQ(cell_index(-0.5, 1.0), -1);
  EXPECT_EQ(cell_index(0.5, 1.0), 0);
  EXPECT_EQ(cell_index(std::nan(""), 1.0), 0);
  EXPECT_EQ(cell_index(1e300, 0.01), INT32_MAX);
  EXPECT_EQ(cell_index(-1e300, 0.01), INT32_MIN);
}

TEST(SpatialGrid, LargeBoxesGoToTheOversizedList) {
  SpatialGrid grid(1.0);
  // At cell size 1, the range 0.5 to 99.5 covers indexes 0 to 99 on both axes, which makes 10000
  // cells and is still listed cell by cell. The next box covers 101 rows, or 10100 cells, and goes
  // to the oversized list without adding a cell.
  grid.insert(1, box(0.5, 0.5, 99.5, 99.5));
  EXPECT_EQ(grid.cell_count(), 10000u);
  EXPECT_TRUE(grid.oversized().empty());
  grid.insert(2, box(0.5, 0.5, 100.5, 99.5));
  grid.insert(3, box(-1e300, -1e300, 1e300, 1e300));  // saturated indexes
  EXPECT_EQ(grid.cell_count(), 10000u);
  EXPECT_EQ(grid.oversized(), (std::vector<GridNodeId>{2, 3}));
  // Found near a corner far from its centroid's cell, after the cells.
  EXPECT_EQ(grid.query_bbox(100.2, 99, 100.3, 99.1), (std::vector<GridNodeId>{2, 3}));
  // Ids found through cells come first, then the oversized ones in insertion order.
  EXPECT_EQ(grid.query_bbox(50, 50, 50, 50), (std::vector<GridNodeId>{1, 2, 3}));
  grid.remove(2);
  EXPECT_EQ(grid.oversized(), (std::vector<GridNodeId>{3}));
}

// The bounds saturate the indexes, so stepping through every index in the box would mean about
// 2^32 rows. The time limit catches that. The result follows cell order, with latitude -10 before
// 10, not insertion order. Inverted bounds and NaN bounds find nothing.
TEST(SpatialGrid, HugeQueryBoxesWalkOnlyExistingCells) {
  SpatialGrid grid(0.0005);
  grid.insert(1, point(10, 10));
  grid.insert(2, point(-10, -10));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(grid.query_bbox(-1e300, -1e300, 1e300, 1e300), (std::vector<GridNodeId>{2, 1}));
  EXPECT_TRUE(grid.query_bbox(1, 1, -1, -1).empty());
  EXPECT_TRUE(grid.query_bbox(std::nan(""), 0, 1, 1).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(SpatialGrid, RemovalKeepsEmptiedCells) {
  SpatialGrid grid(1.0);
  // This box covers rows 0 to 1 and columns 0 to 2, which makes six cells, and the point below
  // shares cell (0, 0).
  grid.insert(7, box(0.5, 0.5, 1.5, 2.5));
  grid.insert(8, point(0.5, 0.5));
  ASSERT_EQ(grid.cell_count(), 6u);
  grid.remove(7);
  grid.remove(99);  // unknown: nothing
  EXPECT_EQ(grid.cell_count(), 6u);
  // An emptied cell is still returned as a non-null empty list, so the existence of a cell does
  // not mean that it holds a node.
  EXPECT_TRUE(grid.cell(1, 2)->empty());
  EXPECT_EQ(*grid.cell(0, 0), (std::vector<GridNodeId>{8}));
  EXPECT_EQ(grid.meta(7), nullptr);
  EXPECT_EQ(grid.size(), 1u);
}

// Box 1 is listed in 16 cells, many of them inside the query, yet must be reported once. Node 2 is
// met in cell (0, 0), but its box ends at 0.2, below the query's 0.6, so the box test drops it.
TEST(SpatialGrid, QueryBboxFindsEachIdOnceAndBoxTests) {
  SpatialGrid grid(1.0);
  grid.insert(1, box(0.5, 0.5, 3.5, 3.5));
  grid.insert(2, box(0.1, 0.1, 0.2, 0.2));  // shares cell (0, 0) only
  grid.insert(3, point(2.5, 2.5));
  EXPECT_EQ(grid.query_bbox(0.6, 0.6, 3, 3), (std::vector<GridNodeId>{1, 3}));
}

// The answer is 2 when no rings are cached for the id, 1 when the point is inside them and 0 when
// it is outside. A caller must therefore not read it as a bool.
TEST(SpatialGrid, RingsCache) {
  SpatialGrid grid(1.0);
  grid.insert(1, box(0, 0, 1, 1));
  EXPECT_EQ(grid.contains_point_cached(1, 0.5, 0.5), 2);
  grid.set_rings(1, {Ring{{0, 0}, {0, 1}, {1, 1}, {1, 0}}});
  EXPECT_EQ(grid.contains_point_cached(1, 0.5, 0.5), 1);
  EXPECT_EQ(grid.contains_point_cached(1, 5, 5), 0);
  // Setting rings again replaces the old ones. Two vertices enclose nothing, so the answer is 0
  // and not 2: degenerate rings still count as cached.
  grid.set_rings(1, {Ring{{0, 0}, {1, 1}}});
  EXPECT_EQ(grid.contains_point_cached(1, 0.5, 0.5), 0);
  // Storing the node again goes through remove: not cached any more.
  grid.remove(1);
  grid.insert(1, box(0, 0, 2, 2));
  EXPECT_EQ(grid.contains_point_cached(1, 0.5, 0.5), 2);
}

TEST(SpatialGrid, WrappingBoxesAreEveryDistanceSearchsCandidates) {
  SpatialGrid grid(1.0);
  grid.insert(1, box(-79.35, -152.94, -19.35, 147.06));  // an edge across +-180
  grid.insert(2, box(0, -179, 0, 179));
  grid.insert(3, box(10, 170, 11, 190));                // past 180
  grid.insert(4, point(95, 0));                         // past the pole
  grid.insert(5, box(10, 10, 11, 11));
  grid.insert(6, point(10.5, 10.5));
  EXPECT_EQ(grid.wrapping(), (std::vector<GridNodeId>{1, 2, 3, 4}));
  // They leave the latitude widening of distance searches alone.
  EXPECT_LT(grid.max_bulge(), 0.1);
  // A box search finds by boxes; a distance search adds the wrapping ids
  // it did not find, each once, after the others.
  std::vector<GeoBox> near = radius_boxes(-20.102832, -155.844541, 30001);
  // The query reaches less than 0.3 degrees around longitude -155.84, while box 1 starts at
  // -152.94, so no box meets it. Only the wrapping list brings these ids in.
  EXPECT_TRUE(query_boxes(grid, near).empty());
  EXPECT_EQ(query_reach(grid, near), (std::vector<GridNodeId>{1, 2, 3, 4}));
  std::vector<GeoBox> here = radius_boxes(10.5, 10.5, 200000);
  // Nodes 5 and 6 are found through their boxes and keep their place ahead of the wrapping ids,
  // which follow in insertion order.
  EXPECT_EQ(query_reach(grid, here), (std::vector<GridNodeId>{5, 6, 1, 2, 3, 4}));
  grid.remove(2);
  grid.remove(4);
  EXPECT_EQ(grid.wrapping(), (std::vector<GridNodeId>{1, 3}));
  // A rebuild lists them again.
  std::vector<SpatialGrid::Item> items{{1, *grid.meta(1)}, {5, *grid.meta(5)}};
  EXPECT_EQ(SpatialGrid::build(items).wrapping(), (std::vector<GridNodeId>{1}));
}

TEST(RadiusBoxes, ReachAndWrap) {
  std::vector<GeoBox> b = radius_boxes(60, 10, 1000);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NEAR(b[0].max_lat - 60, 0.0090991, 1e-7);
  // At latitude 60 a degree of longitude is half as long as at the equator, so the reach in
  // longitude is twice the reach in latitude.
  EXPECT_NEAR(b[0].max_lon - 10, 0.0181982, 1e-6);
  // Poleward the box is never narrower than the true reach.
  b = radius_boxes(89.9, 0, 1000);
  EXPECT_NEAR(b[0].max_lon, 5.22, 0.01);
  // A reach of about 0.027 degrees from 179.99 crosses 180, so a second box takes the strip on the
  // -180 side.
  b = radius_boxes(0, 179.99, 3000);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_LT(b[1].min_lon, -179.99);
  // The pole is only about 110 metres away, inside the radius, so every longitude is within reach
  // and the box is unbounded in longitude.
  EXPECT_EQ(radius_boxes(89.999, 0, 1000)[0].min_lon, -INFINITY);
  // An infinite radius or a NaN centre gives no boxes at all, so an empty result does not only
  // mean that nothing is near.
  EXPECT_TRUE(radius_boxes(0, 0, INFINITY).empty());
  EXPECT_TRUE(radius_boxes(std::nan(""), 0, 10).empty());
}

// The radius reaches about 90 degrees each way, some 360,000 cells of 0.0005 along each axis,
// while the points fill only a short diagonal run of cells. The time limit fails a search that
// visits cells by position instead of by existence.
TEST(RadiusBoxes, WholeEarthOverSmallCellsIsFast) {
  std::vector<SpatialGrid::Item> items;
  for (int i = 0; i < 2000; ++i) items.push_back({uint64_t(i), point(i * 0.000005, i * 0.000005)});
  SpatialGrid grid = SpatialGrid::build(items);
  ASSERT_EQ(grid.cell_size(), 0.0005);
  auto start = std::chrono::steady_clock::now();
  std::vector<GeoBox> boxes = radius_boxes(0, 0, 10000000);
  EXPECT_EQ(query_boxes(grid, boxes).size(), 2000u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// The test's exact distance: a point's own, a box's nearest corner (its
// "vertices"); ranks scramble the ids so that ties follow the rank, and
// every third id is left out as another collection's.
double corner_distance(const SpatialMeta& m, double lat, double lon) {
  // For a point the four corners coincide, so the minimum is simply its own distance.
  double best = kNoDistance;
  for (double a : {m.bbox_min_lat, m.bbox_max_lat})
    for (double b : {m.bbox_min_lon, m.bbox_max_lon}) best = std::min(best, vincenty_distance(a, b, lat, lon));
  return best;
}
// 10007 is prime, so ids below it get distinct ranks and no tie is left open. Id 1 gets 7919 and
// id 2 gets 5831, so at equal distance 2 comes before 1.
uint64_t scrambled(GridNodeId id) { return (id * 7919) % 10007; }
bool kept(GridNodeId id) { return id % 3 != 0; }

// The first function gives the rank that settles equal distances, or nothing to leave the id out.
// The second gives the exact distance and captures the query position by value, since it outlives
// this call.
KnnFilter test_filter(double lat, double lon) {
  return KnnFilter{[](GridNodeId id) -> std::optional<uint64_t> {
                     if (!kept(id)) return std::nullopt;
                     return scrambled(id);
                   },
                   [=](GridNodeId, const SpatialMeta& m) { return corner_distance(m, lat, lon); }};
}

std::vector<GridNodeId> brute_knn(const std::vector<SpatialGrid::Item>& items, double lat, double lon, size_t k) {
  std::vector<std::tuple<double, uint64_t, GridNodeId>> all;
  for (const auto& [id, m] : items)
    if (kept(id)) all.emplace_back(corner_distance(m, lat, lon), scrambled(id), id);
  // Tuples compare member by member, so the order is distance, then rank, which is the order the
  // grid search must reproduce.
  std::sort(all.begin(), all.end());
  std::vector<GridNodeId> out;
  for (size_t i = 0; i < std::min(k, all.size()); ++i) out.push_back(std::get<2>(all[i]));
  return out;
}

// A search without an answer turns into an empty list, so it fails the comparison wherever the
// brute force finds something.
std::vector<GridNodeId> grid_knn(const SpatialGrid& grid, double lat, double lon, size_t k) {
  std::optional<std::vector<KnnHit>> hits = knn_search(grid, lat, lon, k, test_filter(lat, lon));
  std::vector<GridNodeId> out;
  if (hits)
    for (const KnnHit& h : *hits) out.push_back(h.id);
  return out;
}

TEST(KnnSearch, MatchesBruteForce) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> lat(-60, 60), lon(-179.9, 179.9), size(0.01, 3);
  std::vector<SpatialGrid::Item> items;
  for (int i = 0; i < 300; ++i) items.push_back({uint64_t(i), point(lat(rng), lon(rng))});
  // Boxes over many cells, some nearer than any point to the probes below,
  // and one oversized box.
  for (int i = 0; i < 60; ++i) {
    double a = lat(rng), b = lon(rng);
    items.push_back({uint64_t(500 + i), box(a, b, a + size(rng), b + size(rng))});
  }
  items.push_back({601, box(0.001, 0.001, 0.002, 0.002)});
  items.push_back({602, box(-50, -170, 50, 170)});
  // A packed cluster far from the query points below, with repeats.
  for (int i = 0; i < 50; ++i) items.push_back({uint64_t(1000 + i), point(70 + (i % 10) * 0.0001, 10)});
  items.push_back({2000, point(0, 179.995)});
  items.push_back({2001, point(0, -179.995)});
  SpatialGrid grid = SpatialGrid::build(items);
  EXPECT_FALSE(grid.all_points());
  // The queries include places near both poles, near longitude 180 and inside the cluster. With k
  // = 400 more is asked for than the 277 nodes the filter keeps, so both sides must return all of
  // those.
  struct Query {
    double lat, lon;
    size_t k;
  } queries[] = {{0, 0, 10}, {55, 10, 3}, {0, 179.999, 2}, {-89.5, 0, 5}, {89.99, 100, 4},
                 {10, 10, 400}, {70, 10, 12}, {70.0002, 10, 7}};
  for (const Query& q : queries)
    EXPECT_EQ(grid_knn(grid, q.lat, q.lon, q.k), brute_knn(items, q.lat, q.lon, q.k)) << q.lat << "," << q.lon;
}

TEST(KnnSearch, ConsidersLongitudesPast180) {
  // Longitude 185 is -175: nearer to the query than the points a degree
  // away, though its cells lie at the far end of the grid.
  std::vector<SpatialGrid::Item> items{{2, point(10.5, -174)}, {4, point(10.5, -173)}, {5, point(10.5, 185)}};
  // These ids are 11, 14, 17 and so on, never a multiple of 3, so the filter keeps them all.
  for (int i = 0; i < 30; ++i) items.push_back({uint64_t(10 + 3 * i + 1), point(10 + i * 0.1, -170 + i)});
  SpatialGrid grid = SpatialGrid::build(items);
  for (size_t k : {1, 2, 5})
    EXPECT_EQ(grid_knn(grid, 10.5, -175, k), brute_knn(items, 10.5, -175, k)) << k;
  // The expected id is spelled out here, so this does not rest on the brute force being right.
  EXPECT_EQ(grid_knn(grid, 10.5, -175, 1), std::vector<GridNodeId>{5});
}

// The query lies about 15 degrees from the cluster, or 30,000 cells of 0.0005, so the search has
// to cross a long empty stretch before it meets its first node.
TEST(KnnSearch, FarFromAPackedClusterOverSmallCells) {
  std::vector<SpatialGrid::Item> items;
  for (int i = 0; i < 50; ++i) items.push_back({uint64_t(i), point(40 + (i % 7) * 0.0002, 5 + (i / 7) * 0.0002)});
  SpatialGrid grid = SpatialGrid::build(items);
  EXPECT_EQ(grid.cell_size(), 0.0005);
  EXPECT_EQ(grid_knn(grid, 40, 20, 3), brute_knn(items, 40, 20, 3));
}

// A NaN cannot be ranked against other distances, so the search returns no value at all instead of
// a partial or arbitrary list.
TEST(KnnSearch, NaNDistanceGivesNoAnswer) {
  std::vector<SpatialGrid::Item> items{{1, point(1, 1)}, {2, point(2, 2)}};
  SpatialGrid grid = SpatialGrid::build(items);
  KnnFilter nan{[](GridNodeId id) -> std::optional<uint64_t> { return id; },
                [](GridNodeId, const SpatialMeta&) { return std::nan(""); }};
  EXPECT_FALSE(knn_search(grid, 1, 1, 1, nan).has_value());
}

// The bytes are copied because an offset in the string need not be aligned for the type. They are
// read in the machine's own byte order, and four bytes must exist from at onwards.
uint32_t u32_at(const std::string& s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

TEST(GridFile, EmptyAndOnePoint) {
  std::string out;
  SpatialGrid::build({}).encode(out);
  // The header alone is 36 bytes: 8 of signature, a 32-bit number at 8, the cell size as a double
  // at 12, and 16 bytes from 20 that are zero for an empty grid.
  ASSERT_EQ(out.size(), 36u);
  EXPECT_EQ(out.substr(0, 8), "QDGRID01");
  EXPECT_EQ(u32_at(out, 8), 1u);
  double cell;
  std::memcpy(&cell, out.data() + 12, 8);
  EXPECT_EQ(cell, 0.01);
  EXPECT_EQ(out.substr(20), std::string(16, '\0'));

  std::vector<SpatialGrid::Item> one{{42, point(20, 10)}};
  out.clear();
  SpatialGrid::build(one).encode(out);
  ASSERT_EQ(out.size(), 120u);
  auto image = decode_grid_file(out);
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(image->cell_size, 0.0005);
  ASSERT_EQ(image->cells.size(), 1u);
  EXPECT_EQ(image->cells[0].second, (std::vector<uint64_t>{42}));
  EXPECT_EQ(image->nodes[0].second.centroid_lon, 10);
}

// Nodes are written by ascending id and cells by ascending key, latitude index first, whatever the
// insertion order. Inside a cell the ids keep insertion order: cell (0, 2) reads 9, 5 because 9
// went in first.
TEST(GridFile, SortedRecordsAndRoundTrip) {
  SpatialGrid grid(1.0);
  grid.insert(9, point(0.5, 2.5));
  grid.insert(3, point(-0.5, 5.5));
  grid.insert(5, box(0.2, -2.5, 0.4, 2.5));  // cells (0,-3) .. (0,2)
  std::string out;
  grid.encode(out);
  auto image = decode_grid_file(out);
  ASSERT_TRUE(image.ok());
  std::vector<uint64_t> ids;
  for (const auto& [id, m] : image->nodes) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{3, 5, 9}));
  std::vector<CellKey> keys;
  for (const auto& [k, list] : image->cells) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.front(), (CellKey{-1, 5}));
  EXPECT_EQ(keys[1], (CellKey{0, -3}));
  EXPECT_EQ(image->cells.back().second, (std::vector<uint64_t>{9, 5}));
  // An image short by a single byte is refused as a whole, and so is one whose signature differs.
  EXPECT_FALSE(decode_grid_file(out.substr(0, out.size() - 1)).ok());
  EXPECT_FALSE(decode_grid_file("QDGRID02").ok());
}

}  // namespace
