// Filter functions and score ordering of MATCH rows; see match_scores.h.
#include "query/graph/match_scores.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/hash.h"
#include "geo/geodesy.h"
#include "query/exec/match_eval.h"
#include "query/exec/score_eval.h"
#include "query/exec/text_filters.h"
#include "query/exec/vector_steps.h"
#include "storage/collections.h"
#include "storage/payload_fields.h"
#include "storage/store_view.h"

namespace quendal::query {

namespace {

// ---- The row's node.

// Finds a row's node from its label and the `_key` in its hidden member.
// The node is label/key, unless the label has members filed under another
// slug than label/`_key`: a key that names no plain member is then looked
// up among those.
class RowNodes {
 public:
  RowNodes(const StoreView& db, const std::optional<std::string>& label) : db_(db), label_(label) {
    if (!label_) return;
    collection_ = db.collections().find(seahash(*label_));
    if (collection_ == kNoCollection) return;
    const std::string_view names[] = {"_key"};
    std::string scratch;
    for (uint64_t id : db.collections().at(collection_).odd_keys) {
      json::Object members = node_field_values(db, id, names, scratch);
      auto key = members.find("_key");
      if (key == members.end() || !key->second.is_string()) continue;
      // Two such members with one `_key`: the smaller id, whatever the
      // set's order.
      auto [at, fresh] = odd_.try_emplace(key->second.as_string(), id);
      if (!fresh) at->second = std::min(at->second, id);
    }
  }

  uint64_t of(const HitRecord& row) const {
    if (!label_ || !row.payload || !row.payload->is_object()) return 0;
    const json::Value* key = row.payload->find(kNodeKeyMember);
    if (!key || !key->is_string()) return 0;
    const std::string& k = key->as_string();
    std::string slug;
    slug.reserve(label_->size() + 1 + k.size());
    slug.append(*label_).push_back('/');
    slug.append(k);
    const uint64_t id = seahash(slug);
    if (odd_.empty()) return id;
    NodeRef node = db_.resolve_node(id);
    const bool plain = node && node->collection == collection_ && !db_.collections().at(collection_).odd_keys.count(id);
    if (plain) return id;
    auto odd = odd_.find(k);
    return odd == odd_.end() ? id : odd->second;
  }

 private:
  const StoreView& db_;
  const std::optional<std::string> label_;
  uint32_t collection_ = kNoCollection;
  std::unordered_map<std::string, uint64_t> odd_;
};

// ---- Filter functions.

bool compare_score(CmpOp op, double score, double threshold) {
  switch (op) {
    case CmpOp::Eq: return score == threshold;
    case CmpOp::Neq: return !(score == threshold);
    case CmpOp::Lt: return score < threshold;
    case CmpOp::Gt: return score > threshold;
    case CmpOp::Lte: return score <= threshold;
    case CmpOp::Gte: return score >= threshold;
    case CmpOp::ILike: return false;
  }
  return false;
}

// The filter functions of one query with their BM25 scores, each distinct
// (field, query) searched once.
class Filters {
 public:
  Filters(const StoreView& db, const std::vector<MatchFilterFn>& fns) : db_(db), fns_(fns) {
    Bm25TermSet terms;
    for (const MatchFilterFn& f : fns)
      if (const auto* b = std::get_if<MatchFilterFn::Bm25>(&f.kind)) terms.insert(Bm25TermKey{b->field, b->query});
    if (!terms.empty()) scores_ = bm25_score_maps(db, terms);
  }

  // Every function holds for the node; the first that fails ends the test.
  bool pass(uint64_t node) const {
    for (const MatchFilterFn& f : fns_)
      if (!std::visit([&](const auto& fn) { return holds(fn, node); }, f.kind)) return false;
    return true;
  }

 private:
  bool holds(const MatchFilterFn::Bm25& f, uint64_t node) const {
    double score = 0.0;
    if (auto map = scores_.find(Bm25TermView{f.field, f.query}); map != scores_.end()) {
      auto hit = map->second.find(node);
      if (hit != map->second.end()) score = hit->second;
    }
    return compare_score(f.op, score, f.threshold);
  }
  bool holds(const MatchFilterFn::StDWithin& f, uint64_t node) const {
    if (db_.resolve_node(node) == nullptr) return false;
    std::optional<SpatialMeta> meta = db_.node_spatial_meta(node);
    if (!meta) return false;
    return vincenty_distance(meta->centroid_lat, meta->centroid_lon, f.lat, f.lon) <= f.max_meters;
  }

  const StoreView& db_;
  const std::vector<MatchFilterFn>& fns_;
  Bm25ScoreMaps scores_;
};

bool is_aggregate(const MatchExpr& e) {
  return std::visit(
      [](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        return std::is_same_v<T, MatchExpr::CountDistinct> || std::is_same_v<T, MatchExpr::Sum> ||
               std::is_same_v<T, MatchExpr::CountAll> || std::is_same_v<T, MatchExpr::Avg> ||
               std::is_same_v<T, MatchExpr::Min> || std::is_same_v<T, MatchExpr::Max> ||
               std::is_same_v<T, MatchExpr::CountValues>;
      },
      e.kind);
}

}  // namespace

bool filters_test_walks(const MatchQuery& q) {
  if (q.group_by) return true;
  return std::any_of(q.items.begin(), q.items.end(), [](const MatchItem& item) { return is_aggregate(item.expr); });
}

void keep_rows_passing_filters(const StoreView& db, HitRecords& rows, const std::vector<MatchFilterFn>& filters,
                               const std::optional<std::string>& label) {
  if (filters.empty()) return;
  const Filters test(db, filters);
  const RowNodes nodes(db, label);
  std::erase_if(rows, [&](const HitRecord& row) { return !test.pass(nodes.of(row)); });
}

void keep_walks_passing_filters(const StoreView& db, std::vector<BindingMap>& walks, const MatchQuery& q) {
  if (q.filter_fns.empty()) return;
  const Filters test(db, q.filter_fns);
  const PatternHop* last = q.hops.empty() ? nullptr : &q.hops.back();
  // As for rows, the node is a member of the label: a walk that ends at a
  // node of another collection tests as node 0.
  const uint32_t collection = last && last->label ? db.collections().find(seahash(*last->label)) : kNoCollection;
  std::erase_if(walks, [&](const BindingMap& walk) {
    uint64_t id = collection == kNoCollection ? 0 : walk.node_of(last->target_var);
    NodeRef node = id ? db.resolve_node(id) : nullptr;
    return !test.pass(node && node->collection == collection ? id : 0);
  });
}

void order_rows_by_score(const StoreView& db, HitRecords& rows, const ScoreExpr& expr, bool ascending,
                         const std::optional<std::string>& label) {
  if (rows.size() < 2) return;
  const ScoreExpr* exprs[] = {&expr};
  const Bm25ScoreMaps bm25 = bm25_score_maps_of(db, exprs);
  VectorTermSet terms;
  collect_vector_terms(expr, terms);
  const VectorScoreMaps vectors = terms.empty() ? VectorScoreMaps() : vector_score_maps(db.vectors(), terms);
  const RowNodes nodes(db, label);
  std::vector<std::pair<double, HitRecord>> scored;
  scored.reserve(rows.size());
  for (HitRecord& row : rows) {
    const uint64_t id = nodes.of(row);
    std::optional<json::Value> payload = db.read_node_value(id);
    const json::Value doc = payload ? std::move(*payload) : json::Value();
    scored.emplace_back(eval_score_expr(expr, id, doc, db, bm25, vectors), std::move(row));
  }
  // NaN scores compare with nothing: they are set apart, in row order, and
  // follow the ordered rows.
  auto nan_at = std::stable_partition(scored.begin(), scored.end(), [](const auto& s) { return !std::isnan(s.first); });
  std::stable_sort(scored.begin(), nan_at, [ascending](const auto& a, const auto& b) {
    return ascending ? a.first < b.first : b.first < a.first;
  });
  rows.clear();
  for (auto& s : scored) rows.push_back(std::move(s.second));
}

}  // namespace quendal::query
