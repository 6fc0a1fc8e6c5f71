// Shortcuts of the MATCH matcher; see match_shortcuts.h.
#include "query/graph/match_shortcuts.h"

#include <algorithm>
#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/hash.h"
#include "common/json_key.h"
#include "query/exec/match_eval.h"
#include "query/graph/match_anchored.h"
#include "query/graph/match_exec.h"
#include "query/graph/match_where_index.h"
#include "query/graph/walk_counts.h"
#include "storage/collections.h"
#include "storage/payload_fields.h"
#include "storage/payload_store.h"
#include "storage/store_view.h"

namespace quendal::query {

namespace {

// How a shortcut may produce an item from one row per distinct node (or
// edge) instead of one row per match.
enum class ItemRole : uint8_t {
  Count,    // COUNT(*): the number of matches
  Fold,     // an aggregate that a repeated row does not change
  First,    // not an aggregate: its value on the group's first row
  Spread,   // v.*: the members of the group's first row
  Ordered,  // SUM or AVG: the value depends on the order of additions
  Refused,  // COUNT(v.f): left to the general path
};

struct RoleOf {
  ItemRole operator()(const MatchExpr::VarField&) const { return ItemRole::First; }
  ItemRole operator()(const MatchExpr::WholeVar&) const { return ItemRole::Spread; }
  ItemRole operator()(const MatchExpr::CountDistinct&) const { return ItemRole::Fold; }
  ItemRole operator()(const MatchExpr::Sum&) const { return ItemRole::Ordered; }
  ItemRole operator()(const MatchExpr::CountAll&) const { return ItemRole::Count; }
  ItemRole operator()(const MatchExpr::Avg&) const { return ItemRole::Ordered; }
  ItemRole operator()(const MatchExpr::Min&) const { return ItemRole::Fold; }
  ItemRole operator()(const MatchExpr::Max&) const { return ItemRole::Fold; }
  ItemRole operator()(const MatchExpr::PathAvg&) const { return ItemRole::First; }
  ItemRole operator()(const MatchExpr::PathSum&) const { return ItemRole::First; }
  ItemRole operator()(const MatchExpr::PathMin&) const { return ItemRole::First; }
  ItemRole operator()(const MatchExpr::PathMax&) const { return ItemRole::First; }
  ItemRole operator()(const MatchExpr::PathProduct&) const { return ItemRole::First; }
  ItemRole operator()(const MatchExpr::PathFirst&) const { return ItemRole::First; }
  ItemRole operator()(const MatchExpr::PathLast&) const { return ItemRole::First; }
  ItemRole operator()(const MatchExpr::Case&) const { return ItemRole::First; }
  ItemRole operator()(const MatchExpr::AgeDays&) const { return ItemRole::First; }
  ItemRole operator()(const MatchExpr::AgeHours&) const { return ItemRole::First; }
  ItemRole operator()(const MatchExpr::Now&) const { return ItemRole::First; }
  ItemRole operator()(const MatchExpr::JsonArrayLength&) const { return ItemRole::First; }
  ItemRole operator()(const MatchExpr::PathFn&) const { return ItemRole::First; }
  ItemRole operator()(const MatchExpr::Text&) const { return ItemRole::First; }
  ItemRole operator()(const MatchExpr::CountValues&) const { return ItemRole::Refused; }
};

ItemRole role_of(const MatchItem& item) { return std::visit(RoleOf{}, item.expr.kind); }

// The general path folds these over a group: with none, each row is its
// own result row.
struct IsAggregate {
  bool operator()(const MatchExpr::VarField&) const { return false; }
  bool operator()(const MatchExpr::WholeVar&) const { return false; }
  bool operator()(const MatchExpr::CountDistinct&) const { return true; }
  bool operator()(const MatchExpr::Sum&) const { return true; }
  bool operator()(const MatchExpr::CountAll&) const { return true; }
  bool operator()(const MatchExpr::Avg&) const { return true; }
  bool operator()(const MatchExpr::Min&) const { return true; }
  bool operator()(const MatchExpr::Max&) const { return true; }
  bool operator()(const MatchExpr::PathAvg&) const { return false; }
  bool operator()(const MatchExpr::PathSum&) const { return false; }
  bool operator()(const MatchExpr::PathMin&) const { return false; }
  bool operator()(const MatchExpr::PathMax&) const { return false; }
  bool operator()(const MatchExpr::PathProduct&) const { return false; }
  bool operator()(const MatchExpr::PathFirst&) const { return false; }
  bool operator()(const MatchExpr::PathLast&) const { return false; }
  bool operator()(const MatchExpr::Case&) const { return false; }
  bool operator()(const MatchExpr::AgeDays&) const { return false; }
  bool operator()(const MatchExpr::AgeHours&) const { return false; }
  bool operator()(const MatchExpr::Now&) const { return false; }
  bool operator()(const MatchExpr::JsonArrayLength&) const { return false; }
  bool operator()(const MatchExpr::PathFn&) const { return false; }
  bool operator()(const MatchExpr::Text&) const { return false; }
  bool operator()(const MatchExpr::CountValues&) const { return true; }
};

bool any_aggregate(const MatchQuery& q) {
  for (const MatchItem& item : q.items)
    if (std::visit(IsAggregate{}, item.expr.kind)) return true;
  return false;
}

// Every variable the query reads is `var`.
bool reads_only(const VarNeeds& needs, std::string_view var) {
  for (const std::string& v : needs.whole)
    if (v != var) return false;
  for (const std::string& v : needs.by_members)
    if (v != var) return false;
  return true;
}

// `var` names one thing of the pattern only: the start, a hop target, an
// edge or the path. Bound twice, the later binding would win on the
// general path.
bool named_once(const MatchQuery& q, std::string_view var) {
  int uses = match_start_name(q) == var;
  for (const PatternHop& hop : q.hops) uses += (hop.target_var == var) + (hop.edge_var && *hop.edge_var == var);
  uses += q.path_var && *q.path_var == var;
  return uses == 1;
}

bool literal_predicates(const MatchQuery& q) {
  for (const MatchWhere& w : q.where_preds)
    if (!std::holds_alternative<MatchValue::Lit>(w.value.kind)) return false;
  return true;
}

// ---- Edge aggregates.

bool takes_edge_aggregates(const MatchQuery& q, const VarNeeds& needs) {
  if (q.hops.size() != 1 || q.group_by || !q.where_preds.empty() || !q.filter_fns.empty() || q.items.empty())
    return false;
  const PatternHop& hop = q.hops.front();
  if (hop.max_hops != 1 || !hop.edge_var) return false;
  for (const MatchItem& item : q.items) {
    const auto& k = item.expr.kind;
    bool allowed = std::holds_alternative<MatchExpr::Sum>(k) || std::holds_alternative<MatchExpr::Avg>(k) ||
                   std::holds_alternative<MatchExpr::Min>(k) || std::holds_alternative<MatchExpr::Max>(k) ||
                   std::holds_alternative<MatchExpr::CountAll>(k) || std::holds_alternative<MatchExpr::Now>(k);
    if (!allowed) return false;
  }
  return reads_only(needs, *hop.edge_var) && named_once(q, *hop.edge_var);
}

// The adjacency lists a one-edge hop reads from a node, in the general
// path's order: outgoing, then incoming for an undirected hop.
std::vector<AdjView> hop_lists(const StoreView& db, const PatternHop& hop, uint64_t node) {
  std::vector<AdjView> lists;
  if (hop.undirected) {
    lists.push_back(db.out_edges(node));
    lists.push_back(db.in_edges(node));
  } else {
    lists.push_back(hop.backward ? db.in_edges(node) : db.out_edges(node));
  }
  return lists;
}

Result<HitRecords> edge_aggregates(MatchContext& ctx, const MatchQuery& q, const std::vector<uint64_t>& starts) {
  const StoreView& db = ctx.db();
  const PatternHop& hop = q.hops.front();
  const HopLabel label(db, hop);
  std::vector<ItemFold> folds;
  folds.reserve(q.items.size());
  for (const MatchItem& item : q.items) folds.emplace_back(item);
  BindingMap row;
  for (uint64_t id : starts) {
    if (!db.resolve_node(id)) continue;
    for (const AdjView& list : hop_lists(db, hop, id)) {
      QD_TRY(ctx.tick());
      if (!list) continue;
      for (const AdjEntry& e : *list) {
        if (hop.type_hash != 0 && e.type_hash != hop.type_hash) continue;
        if (!label.admits(db, e.peer)) continue;
        std::optional<json::Object> attrs = db.edge_attributes(AdjEntry{0, e.type_hash, e.meta_id});
        row.bind(*hop.edge_var, json::Value(attrs ? std::move(*attrs) : json::Object()));
        for (ItemFold& fold : folds) fold.add(row);
      }
    }
  }
  json::Object out;
  for (size_t i = 0; i < q.items.size(); ++i) out.insert_or_assign(q.items[i].alias, folds[i].value());
  return match_hits({json::Value(std::move(out))}, q.limit);
}

// ---- Counted nodes.

// The variable a counted-nodes shortcut groups by, when it takes the
// query: the last hop's target or the start.
struct CountedVar {
  std::string name;
  bool at_start = false;
};

bool counted_items(const MatchQuery& q) {
  for (const MatchItem& item : q.items) {
    switch (role_of(item)) {
      case ItemRole::Count: break;
      case ItemRole::Fold: break;
      case ItemRole::First: break;
      case ItemRole::Spread: break;
      case ItemRole::Ordered: return false;
      case ItemRole::Refused: return false;
    }
  }
  return true;
}

std::optional<CountedVar> counted_var(const MatchQuery& q, const VarNeeds& needs) {
  if (q.hops.empty() || !q.filter_fns.empty() || !literal_predicates(q) || !counted_items(q)) return std::nullopt;
  // Without GROUP BY and aggregates every match is a result row of its own.
  if (!q.group_by && !any_aggregate(q)) return std::nullopt;
  bool one_edge = true;
  for (const PatternHop& hop : q.hops) {
    if (hop.undirected) return std::nullopt;
    one_edge = one_edge && hop.max_hops == 1;
  }
  const std::string& last = q.hops.back().target_var;
  if (reads_only(needs, last) && named_once(q, last)) return CountedVar{last, false};
  // Rows come start by start only while every hop is one edge.
  if (q.start_var && one_edge && reads_only(needs, *q.start_var) && named_once(q, *q.start_var))
    return CountedVar{*q.start_var, true};
  return std::nullopt;
}

enum class Need : uint8_t { None, Members, Whole };

Need need_of(const VarNeeds& needs, std::string_view var) {
  for (const std::string& v : needs.whole)
    if (v == var) return Need::Whole;
  for (const std::string& v : needs.by_members)
    if (v == var) return Need::Members;
  return Need::None;
}

// One group: its first row, its number of matches and its item folds.
struct CountedGroup {
  std::optional<BindingMap> first;  // none for the aggregate row over no match
  uint64_t matches = 0;
  std::vector<ItemFold> folds;
};

class CountedGroups {
 public:
  explicit CountedGroups(const MatchQuery& q) : q_(q) {}

  Status add(const BindingMap& row, uint64_t matches) {
    CountedGroup& g = group_of(row);
    uint64_t sum = g.matches + matches;
    if (sum < g.matches) return Error{"walk count exceeds 18446744073709551615"};
    g.matches = sum;
    for (size_t i = 0; i < g.folds.size(); ++i)
      if (role_of(q_.items[i]) == ItemRole::Fold) g.folds[i].add(row);
    return {};
  }

  // One row per group in first-met order; without GROUP BY the one row of
  // the aggregates, also over no match.
  std::vector<json::Value> rows() {
    if (!q_.group_by && groups_.empty()) fresh();
    std::vector<json::Value> out;
    out.reserve(groups_.size());
    for (const CountedGroup& g : groups_) out.push_back(row_of(g));
    return out;
  }

 private:
  // Folds only where some item aggregates beyond COUNT(*).
  CountedGroup& fresh() {
    CountedGroup& g = groups_.emplace_back();
    bool folds = false;
    for (const MatchItem& item : q_.items) folds = folds || role_of(item) == ItemRole::Fold;
    if (!folds) return g;
    g.folds.reserve(q_.items.size());
    for (const MatchItem& item : q_.items) g.folds.emplace_back(item);
    return g;
  }

  CountedGroup& group_of(const BindingMap& row) {
    std::string text;
    if (q_.group_by) {
      for (size_t i = 0; i < q_.group_by->size(); ++i) {
        if (i) text.push_back('\0');
        const auto& [var, field] = (*q_.group_by)[i];
        const json::Value* v = bound_field(row, var, field);
        if (v) json::write_key(*v, text);
        else text.append("null");
      }
    }
    auto [it, fresh_key] = index_.try_emplace(std::move(text), groups_.size());
    if (!fresh_key) return groups_[it->second];
    CountedGroup& g = fresh();
    g.first = row;
    return g;
  }

  json::Value row_of(const CountedGroup& g) const {
    json::Object out;
    std::span<const BindingMap> first;
    if (g.first) first = std::span<const BindingMap>(&*g.first, 1);
    for (size_t i = 0; i < q_.items.size(); ++i) {
      const MatchItem& item = q_.items[i];
      switch (role_of(item)) {
        case ItemRole::Count: out.insert_or_assign(item.alias, json::Value(g.matches)); break;
        case ItemRole::Spread: project_match_item(out, item, first); break;
        case ItemRole::Fold: out.insert_or_assign(item.alias, g.folds[i].value()); break;
        case ItemRole::First: out.insert_or_assign(item.alias, eval_expr(item, first)); break;
        case ItemRole::Ordered: break;  // never taken (counted_items)
        case ItemRole::Refused: break;  // never taken (counted_items)
      }
    }
    return json::Value(std::move(out));
  }

  const MatchQuery& q_;
  std::vector<CountedGroup> groups_;
  std::unordered_map<std::string, size_t> index_;
};

// The value each counted node is bound to, as the general path binds it
// (the whole payload, JSON null without one; or an object of the read
// members). Each node is read once, in payload-offset order.
std::vector<std::shared_ptr<const json::Value>> counted_values(const StoreView& db, const std::vector<EndCount>& counted,
                                                               Need need, std::span<const std::string_view> members) {
  std::vector<std::shared_ptr<const json::Value>> values(counted.size());
  if (need == Need::None) return values;
  std::vector<std::pair<uint64_t, size_t>> by_offset;  // (offset, place in counted)
  by_offset.reserve(counted.size());
  for (size_t i = 0; i < counted.size(); ++i) {
    std::optional<PayloadLocation> at = db.payload_location(counted[i].node);
    by_offset.emplace_back(at ? at->offset : UINT64_MAX, i);
  }
  std::sort(by_offset.begin(), by_offset.end());
  std::string scratch;
  for (const auto& [offset, i] : by_offset) {
    uint64_t node = counted[i].node;
    if (need == Need::Members) {
      values[i] = std::make_shared<const json::Value>(node_field_values_keyed(db, node, members, scratch));
    } else {
      std::optional<json::Value> v = db.read_node_value(node);
      values[i] = std::make_shared<const json::Value>(v ? std::move(*v) : json::Value());
    }
  }
  return values;
}

// The counts of the anchored single hop's rows: per start, in start order
// (a start's rows are consecutive), or for the one target.
std::vector<EndCount> counts_of_rows(const std::vector<BindingRow>& rows, bool at_start) {
  std::vector<EndCount> out;
  for (const BindingRow& row : rows) {
    uint64_t node = at_start ? row.start_id : row.hop_nodes.back();
    if (out.empty() || out.back().node != node) out.push_back(EndCount{node, 0});
    ++out.back().count;
  }
  return out;
}

// The predicates field indexes answer for the counted end nodes; none for
// counts per start, whose predicates name the start.
IndexedWhere indexed_where(MatchContext& ctx, const MatchQuery& q, const CountedVar& var,
                           const std::vector<EndCount>& counted) {
  if (var.at_start || counted.empty() || q.where_preds.empty()) return IndexedWhere(q.where_preds);
  const size_t last = q.hops.size() - 1;
  auto representative = [&](size_t hop) -> uint64_t { return hop == last ? counted.front().node : 0; };
  return IndexedWhere(ctx.db(), q, representative, counted.size());
}

// The counted nodes of a counted variable that the field indexes pass, in
// first-met order, and the predicates the payloads must still test.
struct CountedEnds {
  std::vector<EndCount> counted;
  IndexedWhere indexed{std::vector<MatchWhere>{}};
};

Result<CountedEnds> counted_ends(MatchContext& ctx, const MatchQuery& q, const CountedVar& var,
                                 const std::vector<uint64_t>& starts) {
  CountedEnds ends;
  std::vector<EndCount>& counted = ends.counted;
  if (auto rows = expand_anchored_hop(ctx, q, starts, ExpandOptions{})) {
    if (!rows->ok()) return rows->error();
    counted = counts_of_rows(**rows, var.at_start);
  } else if (var.at_start) {
    QD_ASSIGN_OR_RETURN(counted, count_walks_per_start(ctx, starts, q.hops));
  } else {
    QD_ASSIGN_OR_RETURN(counted, count_walks_by_end(ctx, starts, q.hops));
  }
  ends.indexed = indexed_where(ctx, q, var, counted);
  if (ends.indexed.serves_any()) {
    const IndexedWhere& indexed = ends.indexed;
    std::erase_if(counted, [&](const EndCount& c) { return !indexed.node_passes(ctx, q.hops.size() - 1, c.node); });
  }
  return ends;
}

// Calls f(row, matches) for each counted node that passes the WHERE
// predicates, in first-met order: `row` binds the node as the general
// path binds it, `matches` is its number of matches.
template <typename F>
Status for_each_counted(MatchContext& ctx, const MatchQuery& q, const CountedVar& var, const CountedEnds& ends,
                        F&& f) {
  // What the rows read of the node once the index has answered its part.
  VarNeeds rest_needs = match_var_needs(q, ends.indexed.rest());
  Need need = need_of(rest_needs, var.name);
  std::vector<std::string_view> members(rest_needs.members.begin(), rest_needs.members.end());
  std::vector<std::shared_ptr<const json::Value>> values = counted_values(ctx.db(), ends.counted, need, members);
  BindingMap row;
  for (size_t i = 0; i < ends.counted.size(); ++i) {
    if (need != Need::None) row.bind(var.name, values[i], ends.counted[i].node);
    if (!row_matches_conds(ends.indexed.rest(), row)) continue;
    QD_TRY(f(static_cast<const BindingMap&>(row), ends.counted[i].count));
  }
  return {};
}

// ---- Counts over keys.

// COUNT(*) and COUNT(DISTINCT v._key), WHERE only `v._key = 'K'` or
// `v._key != 'K'`, no GROUP BY, over end nodes that are all members of one
// collection whose `_key` their slugs hold (slug_held_key): distinct nodes
// then have distinct keys, and `_key = 'K'` holds exactly for the node
// filed at collection/K, so no payload or slug is read. None when the
// query or the nodes are not of that kind.
std::optional<Result<HitRecords>> key_counts(MatchContext& ctx, const MatchQuery& q, const CountedVar& var,
                                     const CountedEnds& ends) {
  if (var.at_start || q.group_by) return std::nullopt;
  for (const MatchItem& item : q.items) {
    if (std::holds_alternative<MatchExpr::CountAll>(item.expr.kind)) continue;
    auto* d = std::get_if<MatchExpr::CountDistinct>(&item.expr.kind);
    if (!d || d->var != var.name || d->field != "_key") return std::nullopt;
  }
  const std::vector<MatchWhere>& preds = ends.indexed.rest();
  for (const MatchWhere& w : preds) {
    const auto* lit = std::get_if<MatchValue::Lit>(&w.value.kind);
    if (w.var != var.name || w.field != "_key" || (w.op != CmpOp::Eq && w.op != CmpOp::Neq) || !lit ||
        !lit->value.is_string())
      return std::nullopt;
  }
  const StoreView& db = ctx.db();
  uint32_t collection = kNoCollection;
  for (const EndCount& c : ends.counted) {
    NodeRef node = db.resolve_node(c.node);
    if (!node || !keys_held_by_slugs(db, node)) return std::nullopt;
    if (collection != kNoCollection && node->collection != collection) return std::nullopt;
    collection = node->collection;
  }
  // The id of the node each predicate's key names, were it a member.
  std::vector<uint64_t> named;
  if (collection != kNoCollection) {
    const std::string& name = db.collections().at(collection).name;
    for (const MatchWhere& w : preds)
      named.push_back(seahash(name + "/" + std::get<MatchValue::Lit>(w.value.kind).value.as_string()));
  }
  uint64_t matches = 0, nodes = 0;
  for (const EndCount& c : ends.counted) {
    bool pass = true;
    for (size_t i = 0; i < preds.size() && pass; ++i) {
      // Equal ids with unequal keys would be a hash collision: the slug
      // settles it.
      bool equal = c.node == named[i] &&
                   slug_held_key(db, db.resolve_node(c.node)) ==
                       std::string_view(std::get<MatchValue::Lit>(preds[i].value.kind).value.as_string());
      pass = preds[i].op == CmpOp::Eq ? equal : !equal;
    }
    if (!pass) continue;
    uint64_t sum = matches + c.count;
    if (sum < matches) return Result<HitRecords>(Error{"walk count exceeds 18446744073709551615"});
    matches = sum;
    ++nodes;
  }
  json::Object out;
  for (const MatchItem& item : q.items) {
    const bool all = std::holds_alternative<MatchExpr::CountAll>(item.expr.kind);
    out.insert_or_assign(item.alias, json::Value(all ? matches : nodes));
  }
  return Result<HitRecords>(match_hits({json::Value(std::move(out))}, q.limit));
}

Result<HitRecords> counted_nodes(MatchContext& ctx, const MatchQuery& q, const CountedVar& var,
                                 const std::vector<uint64_t>& starts) {
  QD_ASSIGN_OR_RETURN(CountedEnds ends, counted_ends(ctx, q, var, starts));
  if (std::optional<Result<HitRecords>> rows = key_counts(ctx, q, var, ends)) return std::move(*rows);
  CountedGroups groups(q);
  QD_TRY(for_each_counted(ctx, q, var, ends,
                          [&](const BindingMap& row, uint64_t matches) { return groups.add(row, matches); }));
  return match_hits(groups.rows(), q.limit);
}

// ---- Distinct ends.

// SELECT DISTINCT without aggregates whose items and WHERE read only the
// last hop's target: every match ending at one node gives the same row,
// so one row per distinct end node, in first-met order, leaves the same
// rows after DISTINCT (which the runner still applies) as one per match.
std::optional<CountedVar> distinct_end_var(const MatchQuery& q, const VarNeeds& needs) {
  if (!q.distinct || q.group_by || q.hops.empty() || !q.filter_fns.empty() || !literal_predicates(q) ||
      any_aggregate(q))
    return std::nullopt;
  for (const PatternHop& hop : q.hops)
    if (hop.undirected) return std::nullopt;
  const std::string& last = q.hops.back().target_var;
  if (!reads_only(needs, last) || !named_once(q, last)) return std::nullopt;
  return CountedVar{last, false};
}

// ---- Distinct ends read by member.

// A distinct-ends query whose items are all members of the end node (v.f)
// and whose predicates left after the field indexes all compare a member
// of it with a literal. Each end node's members are read into slots and
// tested there: a node that fails costs no object and no binding, and its
// item members (its `_key` from the slug, say) are not read at all.
struct EndMembers {
  // The members read, each once: first those the predicates test, then
  // those only items read.
  std::vector<std::string_view> names;
  size_t tested = 0;              // names[0, tested): the predicates' members
  std::vector<size_t> item_slots; // per item, the slot of its member
  std::vector<size_t> pred_slots; // per predicate left, likewise
  bool key_item = false;          // some item is the node's `_key`
};

std::optional<EndMembers> end_members(const MatchQuery& q, const CountedVar& var,
                                      const std::vector<MatchWhere>& preds) {
  EndMembers m;
  auto slot = [&](std::string_view name) {
    auto at = std::find(m.names.begin(), m.names.end(), name);
    if (at != m.names.end()) return static_cast<size_t>(at - m.names.begin());
    m.names.push_back(name);
    return m.names.size() - 1;
  };
  for (const MatchWhere& w : preds) {
    if (w.var != var.name || w.field == "*" || !std::holds_alternative<MatchValue::Lit>(w.value.kind))
      return std::nullopt;
    m.pred_slots.push_back(slot(w.field));
  }
  m.tested = m.names.size();
  for (const MatchItem& item : q.items) {
    const auto* field = std::get_if<MatchExpr::VarField>(&item.expr.kind);
    if (!field || field->var != var.name || field->field == "*") return std::nullopt;
    m.item_slots.push_back(slot(field->field));
    m.key_item = m.key_item || field->field == "_key";
  }
  return m;
}

// The counted nodes resolved in first-met order (the walk count resolved
// them just before, so their records are in cache). Hot loop: the first
// line of each payload is asked for as soon as its record is known, so
// that the misses of all the nodes overlap before the member reads.
std::vector<NodeRef> resolve_ends(const StoreView& db, const std::vector<EndCount>& counted) {
  std::vector<NodeRef> nodes;
  nodes.reserve(counted.size());
  for (size_t i = 0; i < counted.size(); ++i) {
    const NodeRef& node = nodes.emplace_back(db.resolve_node(counted[i].node));
    if (node && node->payload_len > 0) db.payloads().prefetch(node->payload_offset);
  }
  return nodes;
}

// The places of `nodes` in the order their payloads are read: as met when
// the payloads are in memory, else by payload offset, so that a paged
// handle reads its pages in order.
std::vector<size_t> read_order(const StoreView& db, const std::vector<NodeRef>& nodes) {
  std::vector<size_t> order(nodes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (db.payloads().memory()) return order;
  auto offset = [&](size_t i) { return nodes[i] ? nodes[i]->payload_offset : UINT64_MAX; };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return offset(a) < offset(b); });
  return order;
}

// Every predicate holds, as row_matches_conds tests it on a binding of the
// node's members: a missing member fails.
bool slots_pass(const std::vector<MatchWhere>& preds, std::span<const size_t> pred_slots,
                std::span<const std::optional<json::Value>> slots) {
  for (size_t p = 0; p < preds.size(); ++p) {
    const std::optional<json::Value>& member = slots[pred_slots[p]];
    if (!member || !compare_values_by_op(preds[p].op, *member, std::get<MatchValue::Lit>(preds[p].value.kind).value))
      return false;
  }
  return true;
}

// The rows are distinct when a `_key` item sets them apart: every row's
// node a member of one collection whose slugs hold its members' keys.
bool keys_tell_rows_apart(const StoreView& db, const std::vector<NodeRef>& nodes, const std::vector<uint8_t>& passed) {
  uint32_t collection = kNoCollection;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!passed[i]) continue;
    if (!keys_held_by_slugs(db, nodes[i])) return false;
    if (collection != kNoCollection && nodes[i]->collection != collection) return false;
    collection = nodes[i]->collection;
  }
  return true;
}

Result<HitRecords> distinct_end_members(MatchContext& ctx, const MatchQuery& q, const CountedEnds& ends,
                                        const EndMembers& m) {
  const StoreView& db = ctx.db();
  const std::vector<MatchWhere>& preds = ends.indexed.rest();
  // Requires: `m` made by end_members from these predicates.
  assert(m.pred_slots.size() == preds.size() && m.item_slots.size() == q.items.size());
  const std::span<const std::string_view> names(m.names);
  const size_t width = names.size();
  std::vector<NodeRef> nodes = resolve_ends(db, ends.counted);
  // Node i's slots are slots[i * width, (i + 1) * width).
  std::vector<std::optional<json::Value>> slots(nodes.size() * width);
  auto slots_of = [&](size_t i, size_t from, size_t to) {
    return std::span<std::optional<json::Value>>(slots.data() + i * width + from, to - from);
  };
  std::vector<uint8_t> passed(nodes.size(), 0);
  std::string scratch;
  for (size_t i : read_order(db, nodes)) {
    node_member_slots(db, nodes[i], names.first(m.tested), slots_of(i, 0, m.tested), scratch);
    if (!slots_pass(preds, m.pred_slots, slots_of(i, 0, width))) continue;
    passed[i] = 1;
    if (width > m.tested)
      node_member_slots(db, nodes[i], names.subspan(m.tested), slots_of(i, m.tested, width), scratch);
  }
  std::vector<json::Value> rows;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!passed[i]) continue;
    json::Object out;
    out.reserve(q.items.size());
    for (size_t k = 0; k < q.items.size(); ++k) {
      const std::optional<json::Value>& value = slots[i * width + m.item_slots[k]];
      out.insert_or_assign(q.items[k].alias, value ? *value : json::Value());
    }
    rows.push_back(json::Value(std::move(out)));
  }
  if (m.key_item && keys_tell_rows_apart(db, nodes, passed)) ctx.mark_rows_distinct();
  return match_hits(std::move(rows), q.limit);
}

Result<HitRecords> distinct_ends(MatchContext& ctx, const MatchQuery& q, const CountedVar& var,
                                 const std::vector<uint64_t>& starts) {
  QD_ASSIGN_OR_RETURN(CountedEnds ends, counted_ends(ctx, q, var, starts));
  if (std::optional<EndMembers> m = end_members(q, var, ends.indexed.rest()))
    return distinct_end_members(ctx, q, ends, *m);
  std::vector<json::Value> rows;
  QD_TRY(for_each_counted(ctx, q, var, ends, [&](const BindingMap& row, uint64_t) -> Status {
    json::Object out;
    for (const MatchItem& item : q.items) project_match_item(out, item, std::span<const BindingMap>(&row, 1));
    rows.push_back(json::Value(std::move(out)));
    return {};
  }));
  return match_hits(std::move(rows), q.limit);
}

// ---- Distinct node lists.

// `var` is bound by hops only: not the start, an edge or the path.
bool hop_target_only(const MatchQuery& q, std::string_view var) {
  if (match_start_name(q) == var || (q.path_var && *q.path_var == var)) return false;
  bool target = false;
  for (const PatternHop& hop : q.hops) {
    if (hop.edge_var && *hop.edge_var == var) return false;
    target = target || hop.target_var == var;
  }
  return target;
}

// Grouping or aggregating queries that read hop targets only: a match is
// then known by its list of hop nodes, and matches with one list give
// equal rows.
bool takes_node_lists(const MatchQuery& q, const VarNeeds& needs) {
  if (q.hops.empty() || !q.filter_fns.empty() || !literal_predicates(q) || !counted_items(q)) return false;
  if (!q.group_by && !any_aggregate(q)) return false;
  for (const std::string& v : needs.whole)
    if (!hop_target_only(q, v)) return false;
  for (const std::string& v : needs.by_members)
    if (!hop_target_only(q, v)) return false;
  return true;
}

struct ListHash {
  size_t operator()(const std::vector<uint64_t>& list) const {
    uint64_t h = list.size();
    for (uint64_t n : list) h = (h ^ n) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

// The distinct hop-node lists of `rows` in first-met order, each with its
// number of rows.
std::vector<std::pair<std::vector<uint64_t>, uint64_t>> distinct_lists(std::vector<BindingRow>& rows) {
  std::vector<std::pair<std::vector<uint64_t>, uint64_t>> lists;
  std::unordered_map<std::vector<uint64_t>, size_t, ListHash> index;
  for (BindingRow& row : rows) {
    auto [it, fresh] = index.try_emplace(row.hop_nodes, lists.size());
    if (fresh) lists.emplace_back(std::move(row.hop_nodes), 0);
    ++lists[it->second].second;
  }
  return lists;
}

// One binding per list, as the general path binds a row's hop targets.
BindingMap bind_list(MatchContext& ctx, const MatchQuery& q, const VarNeeds& needs,
                     std::span<const std::string_view> members, const std::vector<uint64_t>& list) {
  BindingMap row;
  for (size_t h = 0; h < q.hops.size(); ++h) {
    const std::string& var = q.hops[h].target_var;
    uint64_t node = h < list.size() ? list[h] : 0;
    switch (need_of(needs, var)) {
      case Need::None: break;
      case Need::Members: row.bind(var, ctx.members(node, members), node); break;
      case Need::Whole: row.bind(var, ctx.payload(node), node); break;
    }
  }
  return row;
}

// Reads the payloads the lists need, in payload-offset order.
void load_list_values(MatchContext& ctx, const MatchQuery& q, const VarNeeds& needs,
                      std::span<const std::string_view> members,
                      const std::vector<std::pair<std::vector<uint64_t>, uint64_t>>& lists) {
  std::vector<uint64_t> whole, by_members;
  for (const auto& [list, count] : lists) {
    for (size_t h = 0; h < q.hops.size() && h < list.size(); ++h) {
      switch (need_of(needs, q.hops[h].target_var)) {
        case Need::None: break;
        case Need::Members: by_members.push_back(list[h]); break;
        case Need::Whole: whole.push_back(list[h]); break;
      }
    }
  }
  ctx.load_payloads(std::move(whole));
  ctx.load_members(std::move(by_members), members);
}

Result<HitRecords> node_lists(MatchContext& ctx, const MatchQuery& q, const std::vector<uint64_t>& starts) {
  std::optional<Result<std::vector<BindingRow>>> anchored = expand_anchored_hop(ctx, q, starts, ExpandOptions{});
  Result<std::vector<BindingRow>> expanded =
      anchored ? std::move(*anchored) : expand_match_pattern(ctx, starts, q.hops, ExpandOptions{});
  if (!expanded.ok()) return expanded.error();
  std::vector<BindingRow>& rows = *expanded;
  IndexedWhere indexed = IndexedWhere::for_rows(ctx.db(), q, rows);
  indexed.filter(ctx, rows);
  std::vector<std::pair<std::vector<uint64_t>, uint64_t>> lists = distinct_lists(rows);
  rows = {};
  VarNeeds needs = match_var_needs(q, indexed.rest());
  std::vector<std::string_view> members(needs.members.begin(), needs.members.end());
  load_list_values(ctx, q, needs, members, lists);
  CountedGroups groups(q);
  for (const auto& [list, count] : lists) {
    BindingMap row = bind_list(ctx, q, needs, members, list);
    if (!row_matches_conds(indexed.rest(), row)) continue;
    QD_TRY(groups.add(row, count));
  }
  return match_hits(groups.rows(), q.limit);
}

}  // namespace

std::optional<Result<HitRecords>> try_match_shortcut(MatchContext& ctx, const MatchQuery& q,
                                                     const std::vector<uint64_t>& starts) {
  VarNeeds needs = match_var_needs(q);
  if (takes_edge_aggregates(q, needs)) return edge_aggregates(ctx, q, starts);
  if (std::optional<CountedVar> var = counted_var(q, needs)) return counted_nodes(ctx, q, *var, starts);
  if (std::optional<CountedVar> var = distinct_end_var(q, needs)) return distinct_ends(ctx, q, *var, starts);
  if (takes_node_lists(q, needs)) return node_lists(ctx, q, starts);
  return std::nullopt;
}

}  // namespace quendal::query
