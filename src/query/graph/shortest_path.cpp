// Shortest paths; see shortest_path.h.
#include "query/graph/shortest_path.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <deque>
#include <limits>
#include <string>

#include "common/hash.h"
#include "common/id_map.h"
#include "query/exec/json_compare.h"
#include "query/graph/match_exec.h"
#include "query/plan/match_mentions.h"
#include "query/rows/row_order.h"
#include "storage/slug_key.h"
#include "storage/store_view.h"

namespace quendal::query {

namespace {

bool follows(const PathSearch& s, const AdjEntry& e) { return s.type_hash == 0 || e.type_hash == s.type_hash; }

// The adjacency list of `node`, forward or backward, counted for the
// cancellation hook.
Result<AdjView> adjacency(MatchContext& ctx, uint64_t node, bool forward) {
  QD_TRY(ctx.tick());
  return forward ? ctx.db().out_edges(node) : ctx.db().in_edges(node);
}

// Where the two searches met. Every node either search reached is in
// `seen`, once: a node of the forward search at distance d from the start
// as d + 1, a node of the backward search at distance d from the end as
// -(d + 1). The forward depth k and the backward depth j give the length
// k + j, and `meeting` holds the nodes of level k (distance k from the
// start) on a shortest path, when the meeting level was finished.
struct Meeting {
  uint32_t k = 0;
  uint32_t j = 0;
  IdMap<int32_t> seen;
  std::vector<uint64_t> meeting;
};

std::optional<uint32_t> from_start(const Meeting& m, uint64_t v) {
  const int32_t* d = m.seen.find(v);
  if (!d || *d <= 0) return std::nullopt;
  return static_cast<uint32_t>(*d - 1);
}

std::optional<uint32_t> to_end(const Meeting& m, uint64_t v) {
  const int32_t* d = m.seen.find(v);
  if (!d || *d >= 0) return std::nullopt;
  return static_cast<uint32_t>(-*d - 1);
}

// How far ahead the level loop asks the cache for what it reads next.
constexpr size_t kAhead = 16;

// The adjacency lists of the frontier, looked up in one pass so that the
// lookups, which miss the cache, overlap one another.
Result<std::vector<AdjView>> frontier_lists(MatchContext& ctx, bool forward,
                                            const std::vector<uint64_t>& frontier) {
  std::vector<AdjView> out(frontier.size());
  for (size_t i = 0; i < frontier.size(); ++i) {
    if (i + kAhead < frontier.size()) ctx.db().edges().prefetch(frontier[i + kAhead]);
    QD_ASSIGN_OR_RETURN(out[i], adjacency(ctx, frontier[i], forward));
  }
  return out;
}

// Expands `frontier` by one level; true when it reaches a node the other
// side knows. Such a node stays the other side's and goes to `met`. With
// `whole` false it stops at the first one (the length is then known);
// otherwise it finishes the level. Hot path: the lists are random memory,
// so the loop asks for each a few lists ahead; one map probe per entry.
Result<bool> expand_level(MatchContext& ctx, const PathSearch& s, bool forward, std::vector<uint64_t>& frontier,
                          Meeting& m, bool whole) {
  QD_ASSIGN_OR_RETURN(std::vector<AdjView> lists, frontier_lists(ctx, forward, frontier));
  const int32_t mark = forward ? static_cast<int32_t>(m.k + 2) : -static_cast<int32_t>(m.j + 2);
  std::vector<uint64_t> next;
  bool met = false;
  for (size_t i = 0; i < lists.size(); ++i) {
    if (i + kAhead / 2 < lists.size() && lists[i + kAhead / 2] && !lists[i + kAhead / 2]->empty()) {
      const char* data = reinterpret_cast<const char*>(lists[i + kAhead / 2]->data());
      __builtin_prefetch(data);
      __builtin_prefetch(data + 64);
      __builtin_prefetch(data + 128);
    }
    if (!lists[i]) continue;
    for (const AdjEntry& e : *lists[i]) {
      if (!follows(s, e)) continue;
      auto [d, fresh] = m.seen.try_emplace(e.peer);
      if (fresh) {
        *d = mark;
        next.push_back(e.peer);
        continue;
      }
      if ((*d > 0) == forward) continue;
      met = true;
      if (!whole) break;
      m.meeting.push_back(e.peer);
    }
    if (met && !whole) break;
  }
  frontier = std::move(next);
  return met;
}

// The two-sided search, a level at a time, the smaller frontier first.
// When a level first reaches a node the other side knows, the length is
// exactly k + j: before it no node had both distances, so no path was
// shorter, and a path through that node has k + j edges. With `whole`
// the meeting level is finished, so that every meeting node is known.
// Requires: start != end.
Result<std::optional<Meeting>> meet(MatchContext& ctx, const PathSearch& s, bool whole) {
  assert(s.start != s.end);
  Meeting m;
  m.seen[s.start] = 1;
  m.seen[s.end] = -1;
  std::vector<uint64_t> forward{s.start}, backward{s.end};
  uint64_t limit = s.max_hops.value_or(std::numeric_limits<uint32_t>::max());
  while (uint64_t{m.k} + m.j < limit) {
    if (forward.empty() || backward.empty()) return std::optional<Meeting>();
    bool met = false;
    if (forward.size() <= backward.size()) {
      QD_ASSIGN_OR_RETURN(met, expand_level(ctx, s, true, forward, m, whole));
      ++m.k;
    } else {
      QD_ASSIGN_OR_RETURN(met, expand_level(ctx, s, false, backward, m, whole));
      ++m.j;
    }
    if (met) return std::optional<Meeting>(std::move(m));
  }
  return std::optional<Meeting>();
}

// The nodes on some shortest path, by level (distance from the start):
// the meeting level, then in-neighbours one level closer to the start, and
// out-neighbours one level closer to the end.
Result<IdMap<uint32_t>> path_levels(MatchContext& ctx, const PathSearch& s, const Meeting& m) {
  const uint32_t length = m.k + m.j;
  std::vector<std::vector<uint64_t>> levels(length + 1);
  IdMap<uint32_t> level_of;
  for (uint64_t v : m.meeting) {
    auto [at, fresh] = level_of.try_emplace(v);
    if (!fresh) continue;
    *at = m.k;
    levels[m.k].push_back(v);
  }
  for (uint32_t i = m.k; i-- > 0;) {
    for (uint64_t v : levels[i + 1]) {
      QD_ASSIGN_OR_RETURN(AdjView list, adjacency(ctx, v, false));
      if (!list) continue;
      for (const AdjEntry& e : *list) {
        if (!follows(s, e) || from_start(m, e.peer) != i) continue;
        auto [at, fresh] = level_of.try_emplace(e.peer);
        if (!fresh) continue;
        *at = i;
        levels[i].push_back(e.peer);
      }
    }
  }
  for (uint32_t i = m.k + 1; i <= length; ++i) {
    for (uint64_t v : levels[i - 1]) {
      QD_ASSIGN_OR_RETURN(AdjView list, adjacency(ctx, v, true));
      if (!list) continue;
      for (const AdjEntry& e : *list) {
        if (!follows(s, e) || to_end(m, e.peer) != length - i) continue;
        auto [at, fresh] = level_of.try_emplace(e.peer);
        if (!fresh) continue;
        *at = i;
        levels[i].push_back(e.peer);
      }
    }
  }
  return level_of;
}

struct Pred {
  uint64_t from = 0;
  AdjEntry entry{};
};

FoundPath path_back(const IdMap<Pred>& pred, uint64_t start, uint64_t end) {
  FoundPath path;
  for (uint64_t v = end; v != start;) {
    const Pred* p = pred.find(v);
    path.nodes.push_back(v);
    path.steps.push_back(p->entry);
    v = p->from;
  }
  path.nodes.push_back(start);
  std::reverse(path.nodes.begin(), path.nodes.end());
  std::reverse(path.steps.begin(), path.steps.end());
  return path;
}

// Ranks the nodes of each level as the one-sided search would expand
// them: by their predecessor's rank, then by the position of the first
// entry that reaches them in the predecessor's list.
Result<FoundPath> ranked_path(MatchContext& ctx, const PathSearch& s, uint32_t length, const IdMap<uint32_t>& level_of) {
  IdMap<Pred> pred;
  std::vector<uint64_t> order{s.start};
  for (uint32_t i = 1; i <= length; ++i) {
    std::vector<uint64_t> next;
    for (uint64_t u : order) {
      QD_ASSIGN_OR_RETURN(AdjView list, adjacency(ctx, u, true));
      if (!list) continue;
      for (const AdjEntry& e : *list) {
        const uint32_t* lv = level_of.find(e.peer);
        if (!follows(s, e) || !lv || *lv != i) continue;
        auto [p, fresh] = pred.try_emplace(e.peer);
        if (!fresh) continue;
        *p = Pred{u, e};
        next.push_back(e.peer);
      }
    }
    order = std::move(next);
  }
  return path_back(pred, s.start, s.end);
}

}  // namespace

Result<std::optional<uint64_t>> shortest_path_length(MatchContext& ctx, const PathSearch& search) {
  if (search.start == search.end) return std::optional<uint64_t>(0);
  QD_ASSIGN_OR_RETURN(std::optional<Meeting> m, meet(ctx, search, false));
  if (!m) return std::optional<uint64_t>();
  return std::optional<uint64_t>(m->k + m->j);
}

Result<std::optional<FoundPath>> shortest_path(MatchContext& ctx, const PathSearch& search) {
  if (search.start == search.end) return std::optional<FoundPath>(FoundPath{{search.start}, {}});
  QD_ASSIGN_OR_RETURN(std::optional<Meeting> m, meet(ctx, search, true));
  if (!m) return std::optional<FoundPath>();
  QD_ASSIGN_OR_RETURN(IdMap<uint32_t> level_of, path_levels(ctx, search, *m));
  QD_ASSIGN_OR_RETURN(FoundPath path, ranked_path(ctx, search, m->k + m->j, level_of));
  return std::optional<FoundPath>(std::move(path));
}

std::optional<FoundPath> TEST_one_sided_shortest_path(const StoreView& db, const PathSearch& s) {
  if (s.start == s.end) return FoundPath{{s.start}, {}};
  IdMap<Pred> pred;
  pred[s.start] = Pred{s.start, AdjEntry{}};
  std::deque<uint64_t> queue{s.start};
  while (!queue.empty()) {
    uint64_t cur = queue.front();
    queue.pop_front();
    AdjView list = db.out_edges(cur);
    if (!list) continue;
    for (const AdjEntry& e : *list) {
      if (!follows(s, e) || pred.contains(e.peer)) continue;
      pred[e.peer] = Pred{cur, e};
      if (e.peer != s.end) {
        queue.push_back(e.peer);
        continue;
      }
      FoundPath path = path_back(pred, s.start, s.end);
      if (s.max_hops && path.length() > *s.max_hops) return std::nullopt;
      return path;
    }
  }
  return std::nullopt;
}

namespace {

void notice(const char* which, const std::string& slug, const std::string& var) {
  std::string line = std::string("MATCH SHORTEST: ") + which + " node '" + slug +
                     "' not found \xE2\x80\x94 did you specify the collection? e.g. (" + var + ":collection)\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Both endpoints exist; writes the notice of the first that does not.
bool endpoints_exist(const StoreView& db, const ShortestPathQuery& q, uint64_t start, uint64_t end) {
  if (!db.resolve_node(start)) {
    notice("start", q.start_slug, q.start_var);
    return false;
  }
  if (!db.resolve_node(end)) {
    notice("end", q.end_slug, q.end_var);
    return false;
  }
  return true;
}

bool node_passes(MatchContext& ctx, uint64_t node, const MatchWhere& c) {
  std::shared_ptr<const json::Value> payload = ctx.payload(node);
  const json::Value* member = payload->is_object() ? payload->find(c.field) : nullptr;
  auto* lit = std::get_if<MatchValue::Lit>(&c.value.kind);
  return member && lit && compare_values_by_op(c.op, *member, lit->value);
}

// Each endpoint condition holds on the node of its variable (on both when
// the two variables share a name).
bool endpoint_conds_hold(MatchContext& ctx, const ShortestPathQuery& q, uint64_t start, uint64_t end) {
  for (const MatchWhere& c : q.endpoint_conds) {
    if (c.var == q.start_var && !node_passes(ctx, start, c)) return false;
    if (c.var == q.end_var && !node_passes(ctx, end, c)) return false;
  }
  return true;
}

json::Value slug_or_null(const StoreView& db, uint64_t node) {
  NodeRef n = db.resolve_node(node);
  return n ? json::Value(db.slug_of(n)) : json::Value();
}

json::Value path_value(const StoreView& db, const FoundPath& path) {
  json::Array nodes, rels;
  for (uint64_t id : path.nodes)
    if (NodeRef n = db.resolve_node(id)) nodes.push_back(json::Value(db.slug_of(n)));
  for (size_t i = 0; i < path.steps.size(); ++i) {
    const AdjEntry& e = path.steps[i];
    json::Object r;
    if (std::optional<json::Object> attrs = db.edge_attributes(e)) r.emplace("attrs", json::Value(std::move(*attrs)));
    r.emplace("from", slug_or_null(db, path.nodes[i]));
    r.emplace("to", slug_or_null(db, path.nodes[i + 1]));
    const std::string* type = db.edges().type_name(e.type_hash);
    r.emplace("type", type ? json::Value(*type) : json::Value());
    rels.push_back(json::Value(std::move(r)));
  }
  json::Object out;
  out.emplace("length", json::Value(static_cast<uint64_t>(path.steps.size())));
  out.emplace("nodes", json::Value(std::move(nodes)));
  out.emplace("relationships", json::Value(std::move(rels)));
  return json::Value(std::move(out));
}

PathSearch search_of(const ShortestPathQuery& q) {
  return PathSearch{seahash(q.start_slug), seahash(q.end_slug), q.type_hash, q.max_hops};
}

}  // namespace

Result<std::optional<BindingMap>> run_shortest_path(MatchContext& ctx, const ShortestPathQuery& q,
                                                    bool bind_endpoints) {
  PathSearch search = search_of(q);
  if (!endpoints_exist(ctx.db(), q, search.start, search.end)) return std::optional<BindingMap>();
  if (!endpoint_conds_hold(ctx, q, search.start, search.end)) return std::optional<BindingMap>();
  QD_ASSIGN_OR_RETURN(std::optional<FoundPath> path, shortest_path(ctx, search));
  if (!path) return std::optional<BindingMap>();
  BindingMap env;
  if (bind_endpoints && ctx.has_payload(search.start)) env.bind(q.start_var, ctx.payload(search.start), search.start);
  if (bind_endpoints && ctx.has_payload(search.end)) env.bind(q.end_var, ctx.payload(search.end), search.end);
  if (q.path_var) env.bind(*q.path_var, path_value(ctx.db(), *path));
  return std::optional<BindingMap>(std::move(env));
}

namespace {

// The item forms the direct way answers without reading a payload.
enum class Direct : uint8_t { Length, StartKey, EndKey, StartId, EndId };

std::optional<Direct> direct_item(const ShortestPathQuery& q, const MatchItem& item) {
  if (auto* fn = std::get_if<MatchExpr::PathFn>(&item.expr.kind)) {
    if (fn->fn == PathFnKind::Length && q.path_var && fn->var == *q.path_var) return Direct::Length;
    return std::nullopt;
  }
  auto* vf = std::get_if<MatchExpr::VarField>(&item.expr.kind);
  if (!vf) return std::nullopt;
  if (vf->field == "_key" && vf->var == q.start_var) return Direct::StartKey;
  if (vf->field == "_key" && vf->var == q.end_var) return Direct::EndKey;
  if (vf->field == "_id" && vf->var == q.start_var) return Direct::StartId;
  if (vf->field == "_id" && vf->var == q.end_var) return Direct::EndId;
  return std::nullopt;
}

json::Value direct_value(const ShortestPathQuery& q, Direct d, uint64_t length) {
  switch (d) {
    case Direct::Length: return json::Value(length);
    case Direct::StartKey: return json::Value(slug_key(q.start_slug));
    case Direct::EndKey: return json::Value(slug_key(q.end_slug));
    case Direct::StartId: return json::Value(q.start_slug);
    case Direct::EndId: return json::Value(q.end_slug);
  }
  return json::Value();
}

bool takes_direct_way(const ShortestPathQuery& q) {
  if (!q.path_conds.empty() || !q.endpoint_conds.empty()) return false;
  for (const MatchItem& item : q.items)
    if (!direct_item(q, item)) return false;
  return true;
}

std::optional<RowOrder> order_of(const ShortestPathQuery& q) {
  if (!q.order_by) return std::nullopt;
  return RowOrder{q.order_by->first, q.order_by->second};
}

Result<HitRecords> direct_way(MatchContext& ctx, const ShortestPathQuery& q) {
  PathSearch search = search_of(q);
  if (!endpoints_exist(ctx.db(), q, search.start, search.end)) return HitRecords{};
  QD_ASSIGN_OR_RETURN(std::optional<uint64_t> length, shortest_path_length(ctx, search));
  if (!length) return HitRecords{};
  json::Object row;
  for (const MatchItem& item : q.items) row.insert_or_assign(item.alias, direct_value(q, *direct_item(q, item), *length));
  std::vector<json::Value> rows;
  rows.push_back(json::Value(std::move(row)));
  return finish_rows(std::move(rows), order_of(q), q.limit);
}

// One quantified predicate over the nodes of the path value.
bool path_cond_holds(const StoreView& db, const PathCond& c, const BindingMap& env) {
  const json::Value* path = env.find(c.path_var);
  const json::Value* nodes = path && path->is_object() ? path->find("nodes") : nullptr;
  uint64_t passed = 0, total = 0;
  if (nodes && nodes->is_array()) {
    for (const json::Value& slug : nodes->as_array()) {
      if (!slug.is_string()) continue;
      ++total;
      std::optional<json::Value> payload = db.read_node_value(seahash(slug.as_string()));
      if (!payload) continue;
      const json::Value* member = payload->is_object() ? payload->find(c.field) : nullptr;
      if (compare_json_by_op(member ? *member : json::Value(), c.op, c.value)) ++passed;
    }
  }
  switch (c.quantifier) {
    case PathQuantifier::Any: return passed > 0;
    case PathQuantifier::All: return total > 0 && passed == total;
    case PathQuantifier::None: return passed == 0;
    case PathQuantifier::Single: return passed == 1;
  }
  return false;
}

// Whether an item reads the start or end variable; when none does, their
// payloads are not read.
bool items_read_endpoints(const ShortestPathQuery& q) {
  for (const MatchItem& item : q.items)
    if (item_mentions_var(item, q.start_var) || item_mentions_var(item, q.end_var)) return true;
  return false;
}

Result<HitRecords> general_way(MatchContext& ctx, const ShortestPathQuery& q) {
  QD_ASSIGN_OR_RETURN(std::optional<BindingMap> env, run_shortest_path(ctx, q, items_read_endpoints(q)));
  if (!env) return HitRecords{};
  for (const PathCond& c : q.path_conds)
    if (!path_cond_holds(ctx.db(), c, *env)) return HitRecords{};
  json::Object row;
  for (const MatchItem& item : q.items) project_match_item(row, item, std::span<const BindingMap>(&*env, 1));
  std::vector<json::Value> rows;
  rows.push_back(json::Value(std::move(row)));
  return finish_rows(std::move(rows), order_of(q), q.limit);
}

}  // namespace

Result<HitRecords> answer_shortest_path(const StoreView& db, const ShortestPathQuery& q) {
  MatchContext ctx(db);
  return takes_direct_way(q) ? direct_way(ctx, q) : general_way(ctx, q);
}

}  // namespace quendal::query
