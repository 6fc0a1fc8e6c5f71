// The MATCH matcher; see match_exec.h.
#include "query/graph/match_exec.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <unordered_map>

#include "common/hash.h"
#include "common/json_key.h"
#include "query/exec/match_eval.h"
#include "query/graph/match_anchored.h"
#include "query/graph/match_expand.h"
#include "query/graph/match_scores.h"
#include "query/graph/match_shortcuts.h"
#include "query/graph/match_where_index.h"
#include "query/graph/walk_counts.h"
#include "storage/collections.h"
#include "storage/payload_fields.h"
#include "storage/store_view.h"

namespace quendal::query {

namespace {

// Process-wide switch set through TEST_force_general_path. While it is on, the walk count, the
// shortcuts, the anchored hop and the index-answered predicates are all skipped, so the same query
// can be run both ways and compared. It is atomic because queries may read it on other threads
// while it changes. The WITH route does not read it.
std::atomic<bool> g_force_general{false};

constexpr const char* kAnonStart = "__anon_start";

// Lists the kinds that fold many rows into one value; the other kinds, the Path ones included, are
// evaluated for one row each. Two decisions hang on it: whether final_projection makes a single
// row, and whether general_path may stop the expansion at LIMIT. An aggregate kind missing here
// would be computed row by row, over rows already cut short.
bool is_aggregate(const MatchItem& item) {
  const auto& k = item.expr.kind;
  return std::holds_alternative<MatchExpr::CountDistinct>(k) || std::holds_alternative<MatchExpr::Sum>(k) ||
         std::holds_alternative<MatchExpr::CountAll>(k) || std::holds_alternative<MatchExpr::Avg>(k) ||
         std::holds_alternative<MatchExpr::Min>(k) || std::holds_alternative<MatchExpr::Max>(k) ||
         std::holds_alternative<MatchExpr::CountValues>(k);
}

bool any_aggregate(const std::vector<MatchItem>& items) {
  for (const MatchItem& item : items)
    if (is_aggregate(item)) return true;
  return false;
}

using Rows = std::vector<BindingMap>;

// The value a predicate compares with: its literal, or the value the row
// holds under a referenced name (none when the row holds none).
const json::Value* predicate_value(const MatchWhere& w, const BindingMap& row) {
  // The returned pointer points into the predicate or into the row and is good only while both
  // stay unchanged. A value that is not a literal must be a Ref, since std::get throws for any
  // other alternative.
  if (auto* lit = std::get_if<MatchValue::Lit>(&w.value.kind)) return &lit->value;
  return row.find(std::get<MatchValue::Ref>(w.value.kind).name);
}

}  // namespace

// All predicates must hold, so an empty list passes every row. An unbound variable, a bound value
// that is not an object, an absent member or an unresolved reference fails the row whatever the
// operator: an inequality on an absent member is not satisfied either.
bool row_matches_conds(const std::vector<MatchWhere>& preds, const BindingMap& row) {
  for (const MatchWhere& w : preds) {
    const json::Value* bound = row.find(w.var);
    const json::Value* member = bound && bound->is_object() ? bound->find(w.field) : nullptr;
    const json::Value* right = predicate_value(w, row);
    if (!member || !right || !compare_values_by_op(w.op, *member, *right)) return false;
  }
  return true;
}

namespace {

// Moves the passing rows into a new list in their old order. With no predicates the rows are left
// untouched.
Status keep_matching(Rows& rows, const std::vector<MatchWhere>& preds) {
  if (preds.empty()) return {};
  Rows kept;
  for (BindingMap& row : rows)
    if (row_matches_conds(preds, row)) kept.push_back(std::move(row));
  rows = std::move(kept);
  return {};
}

}  // namespace

void project_match_item(json::Object& out, const MatchItem& item, std::span<const BindingMap> rows) {
  // A whole variable spreads the members of its object into the output under their own names and
  // ignores the alias. A later item with the same name overwrites the earlier value, so the item
  // order decides. Only the first row is read; no row, or a value that is not an object, adds
  // nothing.
  if (auto* whole = std::get_if<MatchExpr::WholeVar>(&item.expr.kind)) {
    const json::Value* v = rows.empty() ? nullptr : rows.front().find(whole->var);
    if (!v || !v->is_object()) return;
    for (const auto& [name, member] : v->as_object()) out.insert_or_assign(name, member);
    return;
  }
  out.insert_or_assign(item.alias, eval_expr(item, rows));
}

namespace {

// The span is the item's whole world: one row for a plain SELECT, the rows of one group under
// GROUP BY, or all rows, possibly none, for an ungrouped aggregate.
json::Value project_group(const std::vector<MatchItem>& items, std::span<const BindingMap> rows) {
  json::Object out;
  for (const MatchItem& item : items) project_match_item(out, item, rows);
  return json::Value(std::move(out));
}

using KeyOf = json::Value (*)(const BindingMap&, const std::pair<std::string, std::string>&);

// The member of the bound object, else null.
json::Value member_key(const BindingMap& row, const std::pair<std::string, std::string>& key) {
  // An absent member reads as null, so rows without it share a group with rows where it is null.
  const json::Value* v = bound_field(row, key.first, key.second);
  return v ? *v : json::Value();
}

// The WITH route also groups by a bound value that is not an object.
json::Value member_or_value_key(const BindingMap& row, const std::pair<std::string, std::string>& key) {
  const json::Value* bound = row.find(key.first);
  if (!bound) return json::Value();
  if (bound->is_object()) {
    const json::Value* m = bound->find(key.second);
    if (m) return *m;
  }
  // Reached by a value that is not an object and also by an object without the member, which is
  // then keyed by its whole content.
  return *bound;
}

// Rows joined into groups by the key texts of their keys (numbers by
// value), in first-met order.
std::vector<json::Value> grouped_rows(Rows rows, const std::vector<std::pair<std::string, std::string>>& keys,
                                      const std::vector<MatchItem>& items, KeyOf key_of) {
  // The map iterates in no useful order, so the first-met order of the groups is kept apart in
  // this list.
  std::vector<std::string> order;
  std::unordered_map<std::string, Rows> groups;
  for (BindingMap& row : rows) {
    std::string text;
    for (size_t i = 0; i < keys.size(); ++i) {
      // The separator keeps neighbouring keys apart; without it the pairs 1, 23 and 12, 3 could
      // run together into the same text.
      if (i) text.push_back('\0');
      json::write_key(key_of(row, keys[i]), text);
    }
    // The key is passed as an lvalue and so copied into the map, which leaves the text intact for
    // the order list.
    auto [it, fresh] = groups.try_emplace(text);
    if (fresh) order.push_back(text);
    it->second.push_back(std::move(row));
  }
  std::vector<json::Value> out;
  out.reserve(order.size());
  for (const std::string& text : order) out.push_back(project_group(items, groups[text]));
  return out;
}

// The SELECT items over the final rows: groups, one aggregate row, or one
// row per row.
std::vector<json::Value> final_projection(Rows rows, const MatchQuery& q, KeyOf key_of) {
  // The order of the tests matters on empty input: GROUP BY over no rows gives no rows, while an
  // ungrouped aggregate over no rows still gives one row, such as a count of 0.
  if (q.group_by) return grouped_rows(std::move(rows), *q.group_by, q.items, key_of);
  if (any_aggregate(q.items)) return {project_group(q.items, rows)};
  std::vector<json::Value> out;
  out.reserve(rows.size());
  for (const BindingMap& row : rows) out.push_back(project_group(q.items, std::span<const BindingMap>(&row, 1)));
  return out;
}

// LIMIT is applied to projected rows, so under GROUP BY it counts groups, not walks. A limit of 0
// leaves nothing, and one above the row count changes nothing.
HitRecords wrap_rows(std::vector<json::Value> rows, std::optional<uint64_t> limit) {
  if (limit && rows.size() > *limit) rows.resize(*limit);
  HitRecords hits;
  hits.reserve(rows.size());
  for (json::Value& row : rows) hits.push_back(HitRecord{std::string(), std::move(row), 0});
  return hits;
}

std::string start_name(const MatchQuery& q) { return q.start_var.value_or(kAnonStart); }

}  // namespace

HitRecords match_hits(std::vector<json::Value> rows, std::optional<uint64_t> limit) {
  return wrap_rows(std::move(rows), limit);
}

std::string match_start_name(const MatchQuery& q) { return start_name(q); }

// Without a start key the start kind and value decide. With one, the start value is taken as the
// id of the node at label/key, and the label's collection says which nodes may match. An unknown
// label gives no starts.
std::vector<uint64_t> match_start_ids(MatchContext& ctx, const MatchQuery& q) {
  if (!q.start_key) return resolve_start_ids(ctx.db(), q.start_kind, q.start_value);
  const StoreView& db = ctx.db();
  uint64_t hash = seahash(q.start_key->label);
  uint32_t c = db.collections().find(hash);
  if (c == kNoCollection) return {};
  // Here every member of the collection sits at the id made from its name and key, so one lookup
  // settles it. The collection test is still needed, as the node found must belong to the label.
  if (db.key_lookup_exact(c)) {
    NodeRef node = db.resolve_node(q.start_value);
    if (node && node->collection == c) return {q.start_value};
    return {};
  }
  std::vector<uint64_t> out;
  const std::string_view names[] = {"_key"};
  std::string scratch;
  const std::string keys[] = {q.start_key->key};
  // The candidates only narrow the search: each one's `_key` is read and compared below, so extra
  // ids do no harm. When the store cannot narrow, all members of the collection are tested.
  // Several nodes can hold the same `_key`, and then all of them are starts.
  std::optional<std::vector<NodeId>> candidates = db.key_candidates(c, keys);
  if (!candidates) candidates = db.collection_members(hash);
  for (uint64_t id : candidates.value_or(std::vector<uint64_t>{})) {
    json::Object members = node_field_values(db, id, names, scratch);
    auto it = members.find("_key");
    // Only a string `_key` matches; a stored number 1 is not the key '1'.
    if (it != members.end() && it->second.is_string() && it->second.as_string() == q.start_key->key) out.push_back(id);
  }
  return out;
}

namespace {

// Paths are recorded for a path variable, edges for it and for edge
// variables.
ExpandOptions expand_options(const std::vector<PatternHop>& hops, const std::optional<std::string>& path_var) {
  ExpandOptions o;
  o.need_paths = path_var.has_value();
  o.record_edges = o.need_paths;
  // One named edge anywhere in the pattern turns on recording for all hops.
  for (const PatternHop& hop : hops) o.record_edges = o.record_edges || hop.edge_var.has_value();
  return o;
}

// ---- The general path.

// Which node variables the items, WHERE and GROUP BY read, and how.
class NeedsCollector {
 public:
  // Variables needed whole and variables needed by members are gathered apart, but the member
  // names form one set shared by all variables: reading a.name and b.age asks for both name and
  // age on a and on b. That can ask for more than is read, never less.
  void whole(const std::string& var) { whole_.insert(var); }
  void member(const std::string& var, const std::string& field) {
    // A star stands for the whole object, so it must not end up among the member names.
    if (field == "*") return whole(var);
    by_members_.insert(var);
    members_.insert(field);
  }
  // Walks nested text expressions down to their fields; a kind that matches none of the tests adds
  // nothing.
  void text(const TextExpr& t) {
    if (auto* f = std::get_if<TextExpr::Field>(&t.kind)) return member(f->var, f->field);
    if (auto* l = std::get_if<TextExpr::Lower>(&t.kind)) return text(*l->operand);
    const std::vector<TextExpr>* parts = nullptr;
    if (auto* c = std::get_if<TextExpr::Concat>(&t.kind)) parts = &c->parts;
    if (auto* c = std::get_if<TextExpr::ConcatWs>(&t.kind)) parts = &c->parts;
    if (auto* c = std::get_if<TextExpr::Coalesce>(&t.kind)) parts = &c->parts;
    if (parts)
      for (const TextExpr& p : *parts) text(p);
  }
  void arith(const MatchArith& a) {
    std::vector<std::pair<std::string, std::string>> vars;
    collect_expr_vars(a, vars);
    for (const auto& [var, field] : vars) member(var, field);
  }
  VarNeeds finish() const {
    VarNeeds n;
    n.whole.assign(whole_.begin(), whole_.end());
    // A variable needed whole drops out of the by-members list, so each variable is reported in
    // one list only.
    for (const std::string& v : by_members_)
      if (!whole_.count(v)) n.by_members.push_back(v);
    n.members.assign(members_.begin(), members_.end());
    return n;
  }

 private:
  std::set<std::string> whole_, by_members_, members_;
};

// Visitor with one overload for each expression kind. std::visit does not compile when a kind has
// no overload, so adding a kind forces a decision on what it reads. CountAll and Now read no
// variable.
struct ItemNeeds {
  NeedsCollector& c;
  void operator()(const MatchExpr::VarField& e) const { c.member(e.var, e.field); }
  void operator()(const MatchExpr::WholeVar& e) const { c.whole(e.var); }
  void operator()(const MatchExpr::CountDistinct& e) const { c.member(e.var, e.field); }
  void operator()(const MatchExpr::Sum& e) const { c.arith(e.arith); }
  void operator()(const MatchExpr::CountAll&) const {}
  void operator()(const MatchExpr::Avg& e) const { c.arith(e.arith); }
  void operator()(const MatchExpr::Min& e) const { c.arith(e.arith); }
  void operator()(const MatchExpr::Max& e) const { c.arith(e.arith); }
  void operator()(const MatchExpr::PathAvg& e) const { c.member(e.var, e.field); }
  void operator()(const MatchExpr::PathSum& e) const { c.member(e.var, e.field); }
  void operator()(const MatchExpr::PathMin& e) const { c.member(e.var, e.field); }
  void operator()(const MatchExpr::PathMax& e) const { c.member(e.var, e.field); }
  void operator()(const MatchExpr::PathProduct& e) const { c.member(e.var, e.field); }
  void operator()(const MatchExpr::PathFirst& e) const { c.member(e.var, e.field); }
  void operator()(const MatchExpr::PathLast& e) const { c.member(e.var, e.field); }
  void operator()(const MatchExpr::Case& e) const {
    for (const auto& [cond, result] : e.plain.branches) c.member(cond.var, cond.field);
  }
  void operator()(const MatchExpr::AgeDays& e) const { c.member(e.var, e.field); }
  void operator()(const MatchExpr::AgeHours& e) const { c.member(e.var, e.field); }
  void operator()(const MatchExpr::Now&) const {}
  void operator()(const MatchExpr::JsonArrayLength& e) const { c.member(e.var, e.field); }
  void operator()(const MatchExpr::PathFn& e) const { c.whole(e.var); }
  void operator()(const MatchExpr::Text& e) const { c.text(e.text); }
  void operator()(const MatchExpr::CountValues& e) const { c.member(e.var, e.field); }
};

// The predicates come as an argument instead of from the query, because those already answered by
// an index need no member loaded. The last hop's `_key` is added for filter functions even when no
// item selects it.
VarNeeds needs_of(const MatchQuery& q, const std::vector<MatchWhere>& preds) {
  NeedsCollector c;
  for (const MatchItem& item : q.items) std::visit(ItemNeeds{c}, item.expr.kind);
  for (const MatchWhere& w : preds) c.member(w.var, w.field);
  if (q.group_by)
    for (const auto& [var, field] : *q.group_by) c.member(var, field);
  // Filter functions test the node bound to the last hop.
  if (!q.filter_fns.empty() && !q.hops.empty()) c.member(q.hops.back().target_var, "_key");
  return c.finish();
}

// When every item is a plain count of rows and nothing filters or groups them, the number of walks
// is the answer and no binding row need be built. LIMIT 0 is excluded because the count always
// makes one row; any larger limit keeps that row.
bool counts_walks(const MatchQuery& q) {
  if (g_force_general.load() || q.group_by || !q.where_preds.empty() || !q.filter_fns.empty() ||
      (q.limit && *q.limit == 0))
    return false;
  for (const MatchItem& item : q.items)
    if (!std::holds_alternative<MatchExpr::CountAll>(item.expr.kind)) return false;
  for (const PatternHop& hop : q.hops)
    if (hop.undirected) return false;
  return true;
}

// All items are the same count, so each alias gets the same total. No limit is passed on, as
// counts_walks has already turned LIMIT 0 away.
Result<HitRecords> count_walks(MatchContext& ctx, const MatchQuery& q, const std::vector<uint64_t>& starts) {
  QD_ASSIGN_OR_RETURN(uint64_t total, count_pattern_walks(ctx, starts, q.hops));
  json::Object row;
  for (const MatchItem& item : q.items) row.insert_or_assign(item.alias, json::Value(total));
  return wrap_rows({json::Value(std::move(row))}, std::nullopt);
}

// The binding rows of the pattern: through the anchored single hop when
// it takes the query, else the general expansion.
Result<std::vector<BindingRow>> expand_pattern(MatchContext& ctx, const MatchQuery& q,
                                               const std::vector<uint64_t>& starts, const ExpandOptions& options) {
  // An empty optional means the anchored hop declined, and the general expansion takes over. An
  // error from the anchored hop is returned as it is, not retried. A query with a row cap is
  // always declined there.
  if (!g_force_general.load()) {
    if (auto rows = expand_anchored_hop(ctx, q, starts, options)) return std::move(*rows);
  }
  return expand_match_pattern(ctx, starts, q.hops, options);
}

// The predicates that field indexes answer for these rows; none with the
// general path forced.
IndexedWhere indexed_where(MatchContext& ctx, const MatchQuery& q, const std::vector<BindingRow>& rows) {
  if (g_force_general.load()) return IndexedWhere(q.where_preds);
  return IndexedWhere::for_rows(ctx.db(), q, rows);
}

// Tries the cheapest route first: counting walks, then a shortcut, then the full expansion. In the
// full expansion, rows are filtered by index while they are still bare ids, and only the survivors
// are materialized, tested against the remaining predicates and the filter functions, and
// projected.
Result<HitRecords> general_path(MatchContext& ctx, const MatchQuery& q) {
  std::vector<uint64_t> starts = match_start_ids(ctx, q);
  if (counts_walks(q)) return count_walks(ctx, q, starts);
  if (!g_force_general.load()) {
    if (std::optional<Result<HitRecords>> rows = try_match_shortcut(ctx, q, starts)) return std::move(*rows);
  }
  ExpandOptions expand = expand_options(q.hops, q.path_var);
  // Every binding row is one result row: the expansion may stop early.
  if (q.limit && !q.group_by && q.where_preds.empty() && !any_aggregate(q.items)) expand.row_cap = q.limit;
  QD_ASSIGN_OR_RETURN(std::vector<BindingRow> bindings, expand_pattern(ctx, q, starts, expand));
  IndexedWhere indexed = indexed_where(ctx, q, bindings);
  indexed.filter(ctx, bindings);
  // Computed after the index filter, so members read only by predicates it has answered are not
  // asked for.
  VarNeeds needs = needs_of(q, indexed.rest());
  MaterializeOptions mat;
  mat.start_var = start_name(q);
  mat.path_var = q.path_var;
  // Holds a pointer to the local above, which must stay alive until materialize_bindings returns.
  mat.needs = &needs;
  Rows rows = materialize_bindings(ctx, bindings, q.hops, mat);
  // The binding rows are not read again; dropping them here releases their inner vectors before
  // the projection builds its own copies.
  bindings.clear();
  QD_TRY(keep_matching(rows, indexed.rest()));
  keep_walks_passing_filters(ctx.db(), rows, q);
  return wrap_rows(final_projection(std::move(rows), q, member_key), q.limit);
}

}  // namespace

VarNeeds match_var_needs(const MatchQuery& q) { return needs_of(q, q.where_preds); }

VarNeeds match_var_needs(const MatchQuery& q, const std::vector<MatchWhere>& preds) { return needs_of(q, preds); }

// Gives the pattern's rows before WHERE, which with_route applies itself. No needs are set in the
// materialize options, since later WITH stages may read members that the SELECT items do not name.
Result<std::vector<BindingMap>> match_pattern_rows(MatchContext& ctx, const MatchQuery& q) {
  std::vector<uint64_t> starts = match_start_ids(ctx, q);
  std::vector<BindingRow> bindings;
  if (q.hops.empty()) {
    // The row check comes before the payloads are loaded, so too many starts fail before the
    // costly reads.
    QD_TRY(ctx.check_rows(starts.size()));
    ctx.load_payloads(starts);
    for (uint64_t id : starts) {
      // A start without a payload makes no row. This relies on load_payloads having run for all
      // starts just before.
      if (!ctx.has_payload(id)) continue;
      BindingRow row;
      row.start_id = id;
      // With a path variable, the path of a pattern without hops is the start node alone.
      if (q.path_var) row.path_nodes.push_back(id);
      bindings.push_back(std::move(row));
    }
  } else {
    QD_ASSIGN_OR_RETURN(bindings, expand_match_pattern(ctx, starts, q.hops, expand_options(q.hops, q.path_var)));
  }
  MaterializeOptions mat;
  mat.start_var = start_name(q);
  mat.path_var = q.path_var;
  return materialize_bindings(ctx, bindings, q.hops, mat);
}

namespace {

// ---- The WITH route.

// A WITH Expr item's value; a bare name keeps the node it names.
void bind_expr_item(BindingMap& out, const WithItem& item, const BindingMap& row) {
  // The node id is carried along with the value so that a later stage can start its walk from the
  // new name: match_stage_row asks the row for it. Binding the value alone would end the walk
  // there. A name the row does not hold falls through to the ordinary evaluation.
  if (auto* name = std::get_if<WithExpr::Name>(&item.expr->kind)) {
    for (const BindingMap::Entry& e : row.entries()) {
      if (e.name != name->name) continue;
      out.bind(item.alias, e.value, e.node);
      return;
    }
  }
  out.bind(item.alias, eval_row_value(*item.expr, row));
}

bool all_expr_items(const WithStage& stage) {
  for (const WithItem& item : stage.items)
    if (item.kind != WithItemKind::Expr) return false;
  return true;
}

// Rows where the expression gives no number are left out of sum, average, minimum and maximum, but
// not out of the count. Over three rows giving 2, nothing and 4, the sum is 6, the average 6 / 2 =
// 3 and the count 3.
json::Value fold_with_item(const WithItem& item, std::span<const BindingMap> rows) {
  // The minimum starts at plus infinity and the maximum at minus infinity, so the first number
  // replaces both. With no numbers they stay infinite and become null below, while the sum is 0.
  double sum = 0.0, lo = std::numeric_limits<double>::infinity(), hi = -lo;
  uint64_t n = 0;
  for (const BindingMap& row : rows) {
    std::optional<double> d = item.expr ? eval_numeric_expr(*item.expr, row) : std::nullopt;
    if (!d) continue;
    sum += *d;
    if (*d < lo) lo = *d;
    if (*d > hi) hi = *d;
    ++n;
  }
  // JSON has no infinity or NaN, so an overflowing sum and an untouched minimum or maximum become
  // null.
  auto finite = [](double d) { return std::isfinite(d) ? json::Value(d) : json::Value(); };
  switch (item.kind) {
    case WithItemKind::Sum: return finite(sum);
    case WithItemKind::Avg: return n ? finite(sum / static_cast<double>(n)) : json::Value();
    case WithItemKind::Min: return finite(lo);
    case WithItemKind::Max: return finite(hi);
    case WithItemKind::Count: return json::Value(static_cast<uint64_t>(rows.size()));
    case WithItemKind::Expr: return json::Value();
  }
  return json::Value();
}

// The stage's projection: row by row, or grouped by its Expr items when
// it aggregates.
Rows project_stage(const WithStage& stage, Rows rows) {
  Rows out;
  // Without an aggregate each row maps to one row and equal rows are not merged. Either way, only
  // the names the stage lists survive into the next one.
  if (all_expr_items(stage)) {
    out.reserve(rows.size());
    for (const BindingMap& row : rows) {
      BindingMap next;
      for (const WithItem& item : stage.items) bind_expr_item(next, item, row);
      out.push_back(std::move(next));
    }
    return out;
  }
  // The Expr items act as the grouping keys. A stage of aggregates alone gives every row the empty
  // key and so makes one group. No rows make no group, unlike an ungrouped aggregate in the final
  // SELECT.
  std::vector<std::string> order;
  std::unordered_map<std::string, Rows> groups;
  for (BindingMap& row : rows) {
    std::string text;
    // A flag, not the item index, decides on the separator, because the aggregates between the
    // keys are skipped.
    bool first = true;
    for (const WithItem& item : stage.items) {
      if (item.kind != WithItemKind::Expr) continue;
      if (!first) text.push_back('\0');
      json::write_key(eval_row_value(*item.expr, row), text);
      first = false;
    }
    auto [it, fresh] = groups.try_emplace(text);
    if (fresh) order.push_back(text);
    it->second.push_back(std::move(row));
  }
  for (const std::string& text : order) {
    const Rows& group = groups[text];
    BindingMap next;
    for (const WithItem& item : stage.items) {
      // A group has at least one row, and its rows agree on the key texts, so the first row stands
      // for all of them. The node id bound is the first row's as well.
      if (item.kind == WithItemKind::Expr) bind_expr_item(next, item, group.front());
      else next.bind(item.alias, fold_with_item(item, group));
    }
    out.push_back(std::move(next));
  }
  return out;
}

// The stage's pattern from one row: its start (the node the row binds to
// the start variable, kept only when a member of the stage's label, else
// the stage's own start), its walk, and the stage's predicates on each
// extended row.
Status match_stage_row(MatchContext& ctx, const WithStage& stage, const BindingMap& row, Rows& out) {
  std::vector<uint64_t> starts;
  // A start variable already bound by the row ties the new pattern to it. If it is bound to
  // something other than a node, or to a node outside the label, the row has no starts and yields
  // nothing; it does not fall back to the stage's own start.
  bool supplied = stage.start_var && row.find(*stage.start_var);
  if (supplied) {
    uint64_t node = row.node_of(*stage.start_var);
    if (node && HopLabel(ctx.db(), stage.start_label).admits(ctx.db(), node)) starts.push_back(node);
  } else {
    // An untied pattern is matched in full for each incoming row, which makes a product: 3 rows
    // and 4 starts without hops give up to 12 rows.
    starts = resolve_start_ids(ctx.db(), stage.start_kind, stage.start_value);
  }
  std::vector<BindingRow> bindings;
  if (stage.hops.empty()) {
    for (uint64_t id : starts) {
      BindingRow b;
      b.start_id = id;
      bindings.push_back(std::move(b));
    }
  } else {
    QD_ASSIGN_OR_RETURN(bindings, expand_match_pattern(ctx, starts, stage.hops, expand_options(stage.hops, std::nullopt)));
  }
  MaterializeOptions mat;
  mat.start_var = stage.start_var;
  for (BindingMap& m : materialize_bindings(ctx, bindings, stage.hops, mat)) {
    // A named start without a payload is dropped here, as the hop-less bindings above are made
    // without that test.
    if (stage.start_var && !ctx.has_payload(m.node_of(*stage.start_var))) continue;
    // The walk's names are bound onto a copy of the incoming row, so the predicates below can
    // compare values from earlier stages with the new nodes.
    BindingMap next = row;
    for (const BindingMap::Entry& e : m.entries()) next.bind(e.name, e.value, e.node);
    if (!row_matches_conds(stage.where_preds, next)) continue;
    // A start supplied by the row was not chosen by the stage's own start key, so the key
    // conditions must be tested on it here.
    if (supplied && !row_matches_conds(stage.start_key_conds, next)) continue;
    // The output list is shared by all incoming rows, so the check covers the stage's total. It
    // comes after the predicates, so rejected rows do not count.
    QD_TRY(ctx.check_rows(out.size() + 1));
    out.push_back(std::move(next));
  }
  return {};
}

Result<Rows> run_stage(MatchContext& ctx, const WithStage& stage, Rows rows) {
  rows = project_stage(stage, std::move(rows));
  // A stage with neither hops nor a start variable is a projection only.
  if (stage.hops.empty() && !stage.start_var) return rows;
  Rows out;
  for (const BindingMap& row : rows) QD_TRY(match_stage_row(ctx, stage, row, out));
  return out;
}

// Also serves patterns without hops, with or without WITH. The query's WHERE applies to the first
// pattern's rows, before the stages; the filter functions apply to the rows left after the last
// one.
Result<HitRecords> with_route(MatchContext& ctx, const MatchQuery& q) {
  QD_ASSIGN_OR_RETURN(Rows rows, match_pattern_rows(ctx, q));
  QD_TRY(keep_matching(rows, q.where_preds));
  if (q.with_stages) {
    for (const WithStage& stage : *q.with_stages) {
      // A stage makes rows only from incoming rows, so once none are left the rest can be skipped.
      // The final projection still runs, and an ungrouped aggregate still gives its one row.
      if (rows.empty()) break;
      QD_ASSIGN_OR_RETURN(rows, run_stage(ctx, stage, std::move(rows)));
    }
  }
  keep_walks_passing_filters(ctx.db(), rows, q);
  return wrap_rows(final_projection(std::move(rows), q, member_or_value_key), q.limit);
}

}  // namespace

Result<HitRecords> execute_match(const StoreView& db, const MatchQuery& q) {
  bool distinct = false;
  return execute_match(db, q, distinct);
}

Result<HitRecords> execute_match(const StoreView& db, const MatchQuery& q, bool& distinct) {
  MatchContext ctx(db);
  // A pattern without hops goes to the WITH route even when the query has no stages, because
  // match_pattern_rows turns bare starts into rows there.
  Result<HitRecords> rows = q.with_stages || q.hops.empty() ? with_route(ctx, q) : general_path(ctx, q);
  // Read from the context after the route has run on it, and set even when the route returned an
  // error.
  distinct = ctx.rows_distinct();
  return rows;
}

// The setting stays on for all later queries of the process until it is switched off again.
void TEST_force_general_path(bool on) { g_force_general.store(on); }

}  // namespace quendal::query
