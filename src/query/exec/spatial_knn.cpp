// The k-nearest shortcut over the spatial grid.
#include "query/exec/spatial_knn.h"

#include <algorithm>
#include <cmath>

#include "geo/spatial_grid.h"
#include "query/exec/step_predicate.h"

namespace quendal::query {
namespace {

struct NearestPlan {
  double lat = 0, lon = 0;
  uint64_t k = 0;
  size_t sort_pos = 0, take_pos = 0;
};

// The plan shape the shortcut answers: after the source only
// `ScoreProject`, `Distinct`, `Select`, `SortByExpr` and `Take`, every
// `SortByExpr` an ascending distance from "geometry", at least one of each,
// every `Take` after every `SortByExpr`.
std::optional<NearestPlan> nearest_plan(const Pipeline& p, size_t pos) {
  NearestPlan plan;
  bool sorted = false, taken = false;
  for (size_t i = pos + 1; i < p.steps.size(); ++i) {
    const Step& s = p.steps[i];
    if (const auto* sort = std::get_if<Step::SortByExpr>(&s.kind)) {
      const auto* d = std::get_if<ScoreExpr::StDistance>(&sort->expr.kind);
      // A `Take` before the order would cut the members first.
      if (d == nullptr || !sort->ascending || d->field != "geometry" || taken) return std::nullopt;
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

// The node's "geometry" member is the Point at `meta`'s position, so the
// sort would measure exactly the grid's distance.
bool point_at(const StoreView& db, uint64_t id, const SpatialMeta& meta) {
  std::optional<json::Value> payload = node_payload(db, id);
  const json::Value* g = payload && payload->is_object() ? payload->find("geometry") : nullptr;
  if (g == nullptr || !g->is_object()) return false;
  const json::Value* type = g->find("type");
  const json::Value* c = g->find("coordinates");
  if (type == nullptr || !type->is_string() || type->as_string() != "Point" || c == nullptr || !c->is_array()) return false;
  const json::Array& xy = c->as_array();
  return xy.size() >= 2 && xy[0].is_number() && xy[1].is_number() && *xy[0].as_f64() == meta.centroid_lon &&
         *xy[1].as_f64() == meta.centroid_lat;
}

}  // namespace

bool nearest_from_grid(Pipeline& p, size_t pos, uint64_t collection_hash) {
  const SpatialGrid* grid = spatial_grid(p.db);
  if (grid == nullptr || p.grouped || !grid->all_points()) return false;
  std::optional<NearestPlan> plan = nearest_plan(p, pos);
  if (!plan || !std::isfinite(plan->lat) || !std::isfinite(plan->lon)) return false;
  const size_t n = grid->size();
  const size_t k = static_cast<size_t>(std::min<uint64_t>(plan->k, SIZE_MAX / 4));
  const size_t cap = std::max(n, k);
  std::vector<uint64_t> kept;
  // Widen the search until k members are found or every node is ranked.
  for (size_t target = k;; target = std::min(target * 4, cap)) {
    kept.clear();
    for (const auto& [d, id] : knn_search(*grid, plan->lat, plan->lon, target))
      if (node_in_collection(p.db, id, collection_hash)) kept.push_back(id);
    if (kept.size() >= k || target >= n) break;
  }
  if (kept.size() < k) return false;  // fewer located members than k
  kept.resize(k);
  for (uint64_t id : kept)
    if (!point_at(p.db, id, *grid->meta(id))) return false;
  p.list = std::move(kept);
  p.consume(plan->sort_pos);
  p.consume(plan->take_pos);
  return true;
}

}  // namespace quendal::query
