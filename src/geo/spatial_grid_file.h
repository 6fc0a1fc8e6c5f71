// spatialgrid.bin: the on-disk image of a spatial grid, written by
// compaction when the database holds a grid. Nothing reads it back when a
// database opens (every open rebuilds the grid from the nodes); the reader
// here exists to check the writer.
//
// Little-endian, no padding, no checksum:
//   0   8        magic "QDGRID01"
//   8   4        version, u32 = 1
//   12  8        cell_size, f64 degrees
//   20  4        M, u32: node records
//   24  56*M     node records, ascending NodeId:
//                  u64 id, f64 centroid_lat, centroid_lon, bbox_min_lat,
//                  bbox_min_lon, bbox_max_lat, bbox_max_lon
//   ..  4        N, u32: cell records
//   ..  20*N     cell directory, ascending (lat_cell, lon_cell), signed:
//                  i32 lat_cell, i32 lon_cell, u64 byte offset of the
//                  cell's ids in the id block, u32 id count
//   ..  8        L, u64: id block length in bytes
//   ..  L        id block: the cells' u64 id lists back to back
// Ids listed in no cell (the grid's oversized nodes) have node records
// only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "geo/spatial_grid.h"

namespace quendal {

inline constexpr std::string_view kGridFileName = "spatialgrid.bin";
inline constexpr std::string_view kGridMagic = "QDGRID01";
inline constexpr uint32_t kGridVersion = 1;
inline constexpr size_t kGridNodeRecord = 56;
inline constexpr size_t kGridCellRecord = 20;

// The decoded image, in file order.
struct GridFileImage {
  double cell_size = 0;
  std::vector<std::pair<uint64_t, SpatialMeta>> nodes;
  std::vector<std::pair<CellKey, std::vector<uint64_t>>> cells;
};

Result<GridFileImage> decode_grid_file(std::string_view bytes);

}  // namespace quendal
