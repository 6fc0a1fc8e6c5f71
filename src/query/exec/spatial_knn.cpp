// The k-nearest shortcut over the spatial grid.
#include "query/exec/spatial_knn.h"

#include <algorithm>
#include <cmath>

#include "geo/geodesy.h"
#include "geo/spatial_grid.h"
#include "query/exec/step_predicate.h"
#include "storage/payload_fields.h"
#include "storage/store_view.h"

namespace quendal::query {
namespace {

struct NearestPlan {
  double lat = 0, lon = 0;
  uint64_t k = 0;
  size_t sort_pos = 0, take_pos = 0;
};

// The plan shape the shortcut answers: after the source only
// `ScoreProject`, `Select`, one `SortByExpr` and `Take`, the sort an
// ascending distance from "geometry", every `Take` after it. (A second
// distance order would break its ties by the first.)
std::optional<NearestPlan> nearest_plan(const Pipeline& p, size_t pos) {
  NearestPlan plan;
  bool sorted = false, taken = false;
  for (size_t i = pos + 1; i < p.steps.size(); ++i) {
    const Step& s = p.steps[i];
    if (const auto* sort = std::get_if<Step::SortByExpr>(&s.kind)) {
      const auto* d = std::get_if<ScoreExpr::StDistance>(&sort->expr.kind);
      // A `Take` before the order would cut the members first.
      if (d == nullptr || !sort->ascending || d->field != "geometry" || taken || sorted) return std::nullopt;
      plan.lat = d->lat, plan.lon = d->lon, plan.sort_pos = i, sorted = true;
    } else if (const auto* take = std::get_if<Step::Take>(&s.kind)) {
      // Takes in a row keep the smallest count.
      plan.k = taken ? std::min(plan.k, take->count) : take->count;
      plan.take_pos = i, taken = true;
    } else if (!std::holds_alternative<Step::ScoreProject>(s.kind) && !std::holds_alternative<Step::Select>(s.kind)) {
      // A `Distinct` counts rows after de-duplication: left to the sort.
      return std::nullopt;
    }
  }
  if (!sorted || !taken || plan.k == 0) return std::nullopt;
  return plan;
}

// The sort's distance of a node: from the point to the nearest vertex of
// its "geometry" member, read alone; the largest finite number when there
// is none.
double member_distance(const StoreView& db, uint64_t id, double lat, double lon, std::string& scratch) {
  static constexpr std::string_view kNames[] = {"geometry"};
  json::Object members = node_field_values(db, id, kNames, scratch);
  auto g = members.find("geometry");
  if (g == members.end()) return kNoDistance;
  return geometry_point_distance(g->second, lat, lon).value_or(kNoDistance);
}

// The node's position in the collection's member list, which orders equal
// distances as the stable sort over the members does; none for a node of
// another collection. On a paged handle that is the merged list's
// position, for a node of the files and a node written since the open
// alike (a record's own member_pos counts within its layer only).
std::optional<uint64_t> member_rank(const StoreView& db, uint64_t id, uint64_t collection_hash) {
  NodeRef n = db.resolve_node(id);
  if (n == nullptr || db.collection_hash_of(*n) != collection_hash) return std::nullopt;
  if (!db.merges_files()) return n->member_pos;
  return db.member_ranks(std::span<const uint64_t>(&id, 1))[0];
}

}  // namespace

bool nearest_from_grid(Pipeline& p, size_t pos, uint64_t collection_hash) {
  const SpatialGrid* grid = spatial_grid(p.db);
  if (grid == nullptr || p.grouped) return false;
  std::optional<NearestPlan> plan = nearest_plan(p, pos);
  if (!plan || !std::isfinite(plan->lat) || !std::isfinite(plan->lon)) return false;
  const double lat = plan->lat, lon = plan->lon;
  std::string scratch;
  KnnFilter filter{
      [&](GridNodeId id) { return member_rank(p.db, id, collection_hash); },
      [&](GridNodeId id, const SpatialMeta& m) {
        // A point's member is checked once chosen (below).
        if (m.is_point()) return vincenty_distance(m.centroid_lat, m.centroid_lon, lat, lon);
        return member_distance(p.db, id, lat, lon, scratch);
      }};
  const size_t k = static_cast<size_t>(std::min<uint64_t>(plan->k, SIZE_MAX / 2));
  std::optional<std::vector<KnnHit>> hits = knn_search(*grid, lat, lon, k, filter);
  // Fewer than k located members: the sort ranks the others last.
  if (!hits || hits->size() < k) return false;
  std::vector<uint64_t> kept;
  kept.reserve(hits->size());
  for (const KnnHit& h : *hits) {
    // A member without a measurable "geometry" sorts last with the others;
    // a point summary must be what its member measures.
    if (h.distance == kNoDistance) return false;
    if (grid->meta(h.id)->is_point() && member_distance(p.db, h.id, lat, lon, scratch) != h.distance) return false;
    kept.push_back(h.id);
  }
  p.list = std::move(kept);
  p.consume(plan->sort_pos);
  p.consume(plan->take_pos);
  return true;
}

}  // namespace quendal::query
