// Writer and reader of spatialgrid.bin (layout in spatial_grid_file.h).
#include "geo/spatial_grid_file.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quendal {
namespace {

// put and Cursor::get copy values with memcpy, so the little-endian layout holds only on a
// little-endian host; on any other the build stops here.
static_assert(std::endian::native == std::endian::little, "the grid file is written in host order");

// The size of T is the field's width in the file, which is why callers cast counts and offsets to
// an exact type first.
template <typename T>
void put(std::string& out, T v) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));
  out.append(bytes, sizeof(T));
}

// `at` must start within `bytes`, or the subtraction in get would wrap. A failed get leaves both
// the value and the position unchanged.
struct Cursor {
  std::string_view bytes;
  size_t at = 0;
  template <typename T>
  bool get(T& v) {
    if (bytes.size() - at < sizeof(T)) return false;
    std::memcpy(&v, bytes.data() + at, sizeof(T));
    at += sizeof(T);
    return true;
  }
};

Error damaged() { return make_error("spatialgrid.bin: damaged or truncated"); }

}  // namespace

void SpatialGrid::encode(std::string& out) const {
  out.append(kGridMagic);
  put(out, kGridVersion);
  put(out, cell_size_);
  std::vector<std::pair<GridNodeId, const SpatialMeta*>> metas;
  metas.reserve(metas_.size());
  for (const auto& [id, m] : metas_) metas.emplace_back(id, &m);
  // Hash map order is arbitrary; sorting gives the ascending ids the layout promises.
  std::sort(metas.begin(), metas.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  put(out, static_cast<uint32_t>(metas.size()));
  for (const auto& [id, m] : metas) {
    put(out, id);
    for (double v : {m->centroid_lat, m->centroid_lon, m->bbox_min_lat, m->bbox_min_lon, m->bbox_max_lat,
                     m->bbox_max_lon})
      put(out, v);
  }
  std::vector<std::pair<CellKey, const std::vector<GridNodeId>*>> cells;
  cells.reserve(cells_.size());
  // Keys are unpacked before sorting because a packed key is unsigned: latitude cell -1 would sort
  // after every non-negative one.
  for (const auto& [key, ids] : cells_) cells.emplace_back(unpack(key), &ids);
  std::sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  put(out, static_cast<uint32_t>(cells.size()));
  // Ids gather here while the directory goes to `out`, so the block's size before a cell's ids are
  // added is that cell's offset. Cells of 2 and 3 ids get offsets 0 and 16, and L is 40.
  std::string block;
  for (const auto& [key, ids] : cells) {
    put(out, key.lat_cell);
    put(out, key.lon_cell);
    put(out, static_cast<uint64_t>(block.size()));
    put(out, static_cast<uint32_t>(ids->size()));
    for (GridNodeId id : *ids) put(block, id);
  }
  put(out, static_cast<uint64_t>(block.size()));
  out.append(block);
}

Result<GridFileImage> decode_grid_file(std::string_view bytes) {
  if (bytes.substr(0, kGridMagic.size()) != kGridMagic) return make_error("spatialgrid.bin: bad magic");
  // The magic matched, so at least that many bytes exist and the cursor starts in bounds.
  Cursor c{bytes, kGridMagic.size()};
  uint32_t version = 0, m = 0, n = 0;
  GridFileImage image;
  if (!c.get(version) || !c.get(image.cell_size) || !c.get(m)) return damaged();
  if (version != kGridVersion) return make_error("spatialgrid.bin: unknown version " + std::to_string(version));
  // Checking M against the bytes left bounds the loop's allocations and lets it ignore the results
  // of get.
  if ((bytes.size() - c.at) / kGridNodeRecord < m) return damaged();
  for (uint32_t i = 0; i < m; ++i) {
    uint64_t id = 0;
    SpatialMeta s;
    c.get(id);
    for (double* v : {&s.centroid_lat, &s.centroid_lon, &s.bbox_min_lat, &s.bbox_min_lon, &s.bbox_max_lat,
                      &s.bbox_max_lon})
      c.get(*v);
    image.nodes.emplace_back(id, s);
  }
  if (!c.get(n) || (bytes.size() - c.at) / kGridCellRecord < n) return damaged();
  // The directory precedes the id block, so each offset and count waits here until the block's
  // length is known.
  std::vector<std::pair<uint64_t, uint32_t>> spans;
  for (uint32_t i = 0; i < n; ++i) {
    CellKey k;
    uint64_t offset = 0;
    uint32_t count = 0;
    c.get(k.lat_cell);
    c.get(k.lon_cell);
    c.get(offset);
    c.get(count);
    image.cells.emplace_back(k, std::vector<uint64_t>{});
    spans.emplace_back(offset, count);
  }
  uint64_t length = 0;
  // The block must end exactly at the end of the input; trailing bytes are refused too.
  if (!c.get(length) || bytes.size() - c.at != length || length % 8 != 0) return damaged();
  std::string_view block = bytes.substr(c.at);
  for (uint32_t i = 0; i < n; ++i) {
    const auto [offset, count] = spans[i];
    // Testing the offset first keeps the subtraction from wrapping. With a length of 40, offset 16
    // allows at most 3 ids, so the resize below stays bounded by the input.
    if (offset > length || (length - offset) / 8 < count) return damaged();
    Cursor ids{block, static_cast<size_t>(offset)};
    image.cells[i].second.resize(count);
    for (uint64_t& id : image.cells[i].second) ids.get(id);
  }
  return image;
}

}  // namespace quendal
