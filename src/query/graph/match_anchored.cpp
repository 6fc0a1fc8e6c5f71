// The anchored single hop; see match_anchored.h.
#include "query/graph/match_anchored.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/hash.h"
#include "storage/collections.h"
#include "storage/store_view.h"

namespace quendal::query {

namespace {

// The key of the first predicate that pins `var` by `_key = 'K'`.
const std::string* anchor_key(const std::vector<MatchWhere>& preds, const std::string& var) {
  for (const MatchWhere& w : preds) {
    if (w.var != var || w.field != "_key" || w.op != CmpOp::Eq) continue;
    const auto* lit = std::get_if<MatchValue::Lit>(&w.value.kind);
    if (lit && lit->value.is_string()) return &lit->value.as_string();
  }
  return nullptr;
}

// The hop target is bound under its name and nothing rebinds it.
bool target_named_once(const MatchQuery& q, const PatternHop& hop) {
  if (q.start_var && *q.start_var == hop.target_var) return false;
  if (hop.edge_var && *hop.edge_var == hop.target_var) return false;
  return !(q.path_var && *q.path_var == hop.target_var);
}

bool applies(const MatchQuery& q, const ExpandOptions& options) {
  if (q.hops.size() != 1 || options.row_cap) return false;
  const PatternHop& hop = q.hops.front();
  return hop.max_hops == 1 && !hop.backward && !hop.undirected && hop.label && target_named_once(q, hop);
}

// Whether the node at label/key is the only member of the label whose
// `_key` is key.
// Requires: `target` is that node's id.
bool only_member_with_key(const StoreView& db, const std::string& label, uint64_t target) {
  const uint32_t own = db.collections().find(seahash(label));
  if (own == kNoCollection || !db.key_lookup_exact(own)) return false;
  NodeRef node = db.resolve_node(target);
  return node && node->collection == own;
}

// Where each start stands in the start list: its member slot when the
// starts are one collection's members, else its place in the list. Ranks
// follow the list order either way.
class StartRanks {
 public:
  // False when a start is listed twice (the general path then repeats its
  // rows, which this route does not).
  bool build(const StoreView& db, const MatchQuery& q, const std::vector<uint64_t>& starts) {
    if (q.start_kind == StartKind::StartCollection && !q.start_key) {
      collection_ = db.collections().find(q.start_value);
      return true;
    }
    by_id_.reserve(starts.size());
    for (size_t i = 0; i < starts.size(); ++i)
      if (!by_id_.try_emplace(starts[i], i).second) return false;
    return true;
  }
  // The rank of a start; none when the node is not a start.
  std::optional<uint64_t> rank(const StoreView& db, uint64_t node) const {
    if (collection_) {
      NodeRef n = db.resolve_node(node);
      if (!n || n->collection != *collection_ || *collection_ == kNoCollection) return std::nullopt;
      return n->member_pos;
    }
    auto it = by_id_.find(node);
    if (it == by_id_.end() || !db.resolve_node(node)) return std::nullopt;
    return it->second;
  }

 private:
  std::optional<uint32_t> collection_;
  std::unordered_map<uint64_t, uint64_t> by_id_;
};

bool type_matches(const PatternHop& hop, const AdjEntry& e) { return hop.type_hash == 0 || e.type_hash == hop.type_hash; }

// The starts with an edge of the hop to `target`, once each, in start order.
Result<std::vector<uint64_t>> sources_in_start_order(MatchContext& ctx, const StartRanks& ranks,
                                                     const PatternHop& hop, uint64_t target) {
  QD_TRY(ctx.tick());
  std::vector<std::pair<uint64_t, uint64_t>> ranked;  // (rank, source)
  if (AdjView in = ctx.db().in_edges(target)) {
    for (const AdjEntry& e : *in) {
      if (!type_matches(hop, e)) continue;
      if (std::optional<uint64_t> r = ranks.rank(ctx.db(), e.peer)) ranked.emplace_back(*r, e.peer);
    }
  }
  std::sort(ranked.begin(), ranked.end());
  ranked.erase(std::unique(ranked.begin(), ranked.end()), ranked.end());
  std::vector<uint64_t> out;
  out.reserve(ranked.size());
  for (const auto& [r, source] : ranked) out.push_back(source);
  return out;
}

// The rows of one start: its edges of the hop to `target`, in its
// outgoing order, shaped as the general expansion shapes them.
Status rows_of_source(MatchContext& ctx, const PatternHop& hop, uint64_t source, uint64_t target,
                      const ExpandOptions& options, std::vector<BindingRow>& out) {
  QD_TRY(ctx.tick());
  AdjView list = ctx.db().out_edges(source);
  if (!list) return {};
  for (const AdjEntry& e : *list) {
    if (e.peer != target || !type_matches(hop, e)) continue;
    QD_TRY(ctx.check_rows(out.size() + 1));
    BindingRow row;
    row.start_id = source;
    row.hop_nodes.push_back(target);
    if (options.need_paths) {
      row.path_nodes = {source, target};
      row.target_pos.push_back(1);
    }
    if (options.record_edges) row.edges.push_back(HopEdge{e.type_hash, e.meta_id, false});
    out.push_back(std::move(row));
  }
  return {};
}

Result<std::vector<BindingRow>> anchored_rows(MatchContext& ctx, const StartRanks& ranks, const PatternHop& hop,
                                              uint64_t target, const ExpandOptions& options) {
  QD_ASSIGN_OR_RETURN(std::vector<uint64_t> sources, sources_in_start_order(ctx, ranks, hop, target));
  std::vector<BindingRow> rows;
  for (uint64_t source : sources) QD_TRY(rows_of_source(ctx, hop, source, target, options, rows));
  return rows;
}

}  // namespace

std::optional<Result<std::vector<BindingRow>>> expand_anchored_hop(MatchContext& ctx, const MatchQuery& q,
                                                                   const std::vector<uint64_t>& starts,
                                                                   const ExpandOptions& options) {
  if (!applies(q, options)) return std::nullopt;
  const PatternHop& hop = q.hops.front();
  const std::string* key = anchor_key(q.where_preds, hop.target_var);
  if (!key) return std::nullopt;
  const uint64_t target = seahash(*hop.label + "/" + *key);
  if (!only_member_with_key(ctx.db(), *hop.label, target)) return std::nullopt;
  StartRanks ranks;
  if (!ranks.build(ctx.db(), q, starts)) return std::nullopt;
  return anchored_rows(ctx, ranks, hop, target, options);
}

}  // namespace quendal::query
