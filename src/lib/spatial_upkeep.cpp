// The spatial side of the database: the summary table beside the node map,
// the grid's upkeep on every put and remove, and the grid rebuild.
#include <algorithm>

#include "geo/geojson.h"
#include "geo/spatial_grid.h"
#include "lib/database.h"

namespace quendal {

const SpatialMeta* Database::spatial_meta(NodeId id) const {
  auto it = spatial_metas.find(id);
  return it == spatial_metas.end() ? nullptr : &it->second;
}

std::vector<std::pair<NodeId, SpatialMeta>> Database::spatial_items() const {
  if (deferred_topology()) return paged_spatial_items();
  std::vector<std::pair<NodeId, SpatialMeta>> items;
  if (spatial_metas.empty()) return items;
  items.reserve(spatial_metas.size());
  for (const NodeData& n : nodes.records())
    if (const SpatialMeta* m = spatial_meta(n.id)) items.emplace_back(n.id, *m);
  return items;
}

void Database::rebuild_spatial_grid() {
  std::vector<std::pair<NodeId, SpatialMeta>> items = spatial_items();
  auto grid = std::make_unique<SpatialGrid>(SpatialGrid::build(items));
  for (const auto& [id, meta] : items) {
    if (meta.is_point()) continue;
    std::optional<json::Value> payload = read_node_value(id);
    if (!payload) continue;
    std::vector<Ring> rings = payload_geometry_rings(*payload);
    if (!rings.empty()) grid->set_rings(id, std::move(rings));
  }
  spatial_grid = std::move(grid);
}

std::optional<std::string> Database::spatial_grid_file_image() const {
  if (!spatial_grid && !deferred_topology()) return std::nullopt;
  // In id order, so that the file depends on the nodes alone.
  std::vector<std::pair<NodeId, SpatialMeta>> items = spatial_items();
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  SpatialGrid::build(items).encode(out);
  return out;
}

void Database::update_spatial(NodeId id, std::optional<SpatialMeta> spatial) {
  if (spatial) spatial_metas[id] = *spatial;
  else spatial_metas.erase(id);
  if (!spatial_grid) return;
  spatial_grid->remove(id);
  if (spatial) spatial_grid->insert(id, *spatial);
}

}  // namespace quendal
