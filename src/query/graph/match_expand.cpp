// Pattern expansion; see match_expand.h.
#include "query/graph/match_expand.h"

#include <algorithm>
#include <span>
#include <string>

#include "common/hash.h"
#include "query/exec/cancel_hook.h"
#include "storage/collections.h"
#include "storage/payload_fields.h"
#include "storage/payload_store.h"
#include "storage/store_view.h"

namespace quendal::query {

namespace {

constexpr uint64_t kListsPerHookCall = 4096;

Error budget_error() { return Error{"graph pattern expansion exceeds 4000000 rows"}; }

// The one shared null doubles as the mark for "no readable payload": has_payload compares pointers
// with it, not values. A second null object handed out by payload() for such a node would make
// has_payload answer true.
const std::shared_ptr<const json::Value>& null_value() {
  static const std::shared_ptr<const json::Value> kNull = std::make_shared<const json::Value>();
  return kNull;
}

enum class Dir : uint8_t { Out, In };

// The directions a hop searches, in order.
std::span<const Dir> directions(const PatternHop& hop) {
  // The spans returned point into this array, so it must be static. A forward hop takes its first
  // element, a backward hop its second, an undirected hop both, outgoing first; that order fixes
  // the order of the rows.
  static constexpr Dir kBoth[] = {Dir::Out, Dir::In};
  if (hop.undirected) return kBoth;
  if (hop.backward) return {kBoth + 1, 1};
  return {kBoth, 1};
}

// The adjacency list of `node` in `dir`, counted for the hook.
Result<AdjView> adjacency(MatchContext& ctx, uint64_t node, Dir dir) {
  QD_TRY(ctx.tick());
  return dir == Dir::Out ? ctx.db().out_edges(node) : ctx.db().in_edges(node);
}

// The entry is of the hop's type and leads to a node the label admits.
bool qualifies(const MatchContext& ctx, const PatternHop& hop, const HopLabel& label, const AdjEntry& e) {
  // A hop type hash of 0 stands for no type restriction. The peer must resolve even when the hop
  // has no label, so an entry leading to a node that is gone yields no match.
  if (hop.type_hash != 0 && e.type_hash != hop.type_hash) return false;
  NodeRef peer = ctx.db().resolve_node(e.peer);
  return peer && label.admits(*peer);
}

// Before the first hop a row stands on its start node, afterwards on the end of its latest hop.
uint64_t current_node(const BindingRow& row) {
  return row.hop_nodes.empty() ? row.start_id : row.hop_nodes.back();
}

// A copy of `row` with room for one more hop, so that extending it does
// not allocate again.
BindingRow grown_copy(const BindingRow& row) {
  BindingRow next;
  next.start_id = row.start_id;
  next.hop_nodes.reserve(row.hop_nodes.size() + 1);
  next.hop_nodes.assign(row.hop_nodes.begin(), row.hop_nodes.end());
  // Recorded paths hold at least the start node, so an empty path_nodes means that paths are not
  // wanted, and both path vectors stay empty.
  if (!row.path_nodes.empty()) {
    next.path_nodes.reserve(row.path_nodes.size() + 1);
    next.path_nodes.assign(row.path_nodes.begin(), row.path_nodes.end());
    next.target_pos.reserve(row.target_pos.size() + 1);
    next.target_pos.assign(row.target_pos.begin(), row.target_pos.end());
  }
  next.edges = row.edges;
  return next;
}

// A one-edge hop: every row, every direction, every qualifying entry.
Status expand_one_edge(MatchContext& ctx, const std::vector<BindingRow>& rows, const PatternHop& hop,
                       std::optional<uint64_t> cap, const ExpandOptions& options, std::vector<BindingRow>& out) {
  const HopLabel label(ctx.db(), hop);
  for (const BindingRow& row : rows) {
    uint64_t node = current_node(row);
    for (Dir dir : directions(hop)) {
      QD_ASSIGN_OR_RETURN(AdjView list, adjacency(ctx, node, dir));
      if (!list) continue;
      for (const AdjEntry& e : *list) {
        if (!qualifies(ctx, hop, label, e)) continue;
        // Reaching the cap is success: the rows gathered so far are the answer. The test comes
        // before the append, so a cap of 0 gives no rows.
        if (cap && out.size() >= *cap) return {};
        // Source rows and new rows are in memory together, so both count. With 1000000 source rows
        // the hop may produce 3000000 rows; the next one fails.
        QD_TRY(ctx.check_rows(rows.size() + out.size() + 1));
        BindingRow next = grown_copy(row);
        next.hop_nodes.push_back(e.peer);
        if (options.need_paths) {
          // The size before the append is the index the peer is about to get. For a first hop the
          // path holds only the start, so target_pos gets 1 and the peer lands at path_nodes[1].
          next.target_pos.push_back(static_cast<uint32_t>(next.path_nodes.size()));
          next.path_nodes.push_back(e.peer);
        }
        // One element is added per hop, so edges[i] belongs to hops[i]; path_value and
        // materialize_bindings index it that way.
        if (options.record_edges) next.edges.push_back(HopEdge{e.type_hash, e.meta_id, dir == Dir::In});
        out.push_back(std::move(next));
      }
    }
  }
  return {};
}

// One walk of a multi-edge hop: its source row, where it stands, where it
// came from, and the walk of the previous level it grew from.
struct Walk {
  uint32_t row;
  uint64_t node;
  uint64_t prev;
  uint32_t parent;  // index into the previous level; unused at level 1
};

// The nodes a walk visited after its source row's node, in walk order.
std::vector<uint64_t> walk_nodes(const std::vector<std::vector<Walk>>& levels, size_t level, uint32_t index) {
  // Fills from the back by following parent indexes. With level 2 and a walk whose parent is 5,
  // nodes[2] comes from the walk itself, nodes[1] from levels[1][5], and nodes[0] from that walk's
  // parent. This needs the earlier levels still held, which expand_walks ensures only when paths
  // are wanted.
  std::vector<uint64_t> nodes(level + 1);
  for (size_t l = level + 1; l-- > 0;) {
    const Walk& w = levels[l][index];
    nodes[l] = w.node;
    index = w.parent;
  }
  return nodes;
}


// The next level of walks, grown from `from`; `already_held` rows and
// walks count against the budget besides the new ones. A walk steps onto
// any node: the label tests only where a walk ends.
Status grow_level(MatchContext& ctx, const PatternHop& hop, const std::vector<Walk>& from, uint64_t already_held,
                  std::vector<Walk>& next) {
  for (uint32_t i = 0; i < from.size(); ++i) {
    const Walk& w = from[i];
    for (Dir dir : directions(hop)) {
      QD_ASSIGN_OR_RETURN(AdjView list, adjacency(ctx, w.node, dir));
      if (!list) continue;
      for (const AdjEntry& e : *list) {
        // The empty label lets intermediate nodes through whatever their collection, but the edge
        // type and the existence of the peer are still tested on each step.
        if (!qualifies(ctx, hop, HopLabel(), e)) continue;
        // An undirected walk never steps straight back.
        if (hop.undirected && e.peer == w.prev) continue;
        QD_TRY(ctx.check_rows(already_held + next.size() + 1));
        // Walks are not merged: two edges to the same peer give two walks, and later two rows. The
        // index i is only meaningful while the level `from` is kept.
        next.push_back(Walk{w.row, e.peer, w.node, i});
      }
    }
  }
  return {};
}

// Turns the walk at `index` of the last level into a row. `level` is the position of that level in
// `levels`, not the number of steps, and is read only when paths are recorded.
BindingRow row_of_walk(const BindingRow& source, const std::vector<std::vector<Walk>>& levels, size_t level,
                       uint32_t index, const ExpandOptions& options) {
  BindingRow next = grown_copy(source);
  const Walk& w = levels.back()[index];
  next.hop_nodes.push_back(w.node);
  if (options.need_paths) {
    // The source row's path already ends on the node the walk left from, so only the nodes after
    // it are added.
    for (uint64_t n : walk_nodes(levels, level, index)) next.path_nodes.push_back(n);
    // Here the nodes are already appended, so the end is the last index, unlike in
    // expand_one_edge, where the position is taken before the append.
    next.target_pos.push_back(static_cast<uint32_t>(next.path_nodes.size() - 1));
  }
  // An empty entry keeps the list aligned with the hops and tells the readers that no single edge
  // describes this hop.
  if (options.record_edges) next.edges.push_back(std::nullopt);
  return next;
}

// A multi-edge hop: walks level by level; the walks of levels from
// min_hops on that end on a node the label admits become rows, level
// after level.
Status expand_walks(MatchContext& ctx, const std::vector<BindingRow>& rows, const PatternHop& hop,
                    std::optional<uint64_t> cap, const ExpandOptions& options, std::vector<BindingRow>& out) {
  const bool need_paths = options.need_paths;
  const HopLabel label(ctx.db(), hop);
  std::vector<std::vector<Walk>> levels;
  std::vector<Walk> seeds;
  seeds.reserve(rows.size());
  // A seed's previous node is its own node, so on the first step of an undirected hop the
  // step-back test drops self-loops and nothing else.
  for (uint32_t i = 0; i < rows.size(); ++i) seeds.push_back(Walk{i, current_node(rows[i]), current_node(rows[i]), 0});
  uint64_t kept = 0;  // walks of earlier levels kept for paths
  const std::vector<Walk>* from = &seeds;
  for (uint32_t level = 1; level <= hop.max_hops; ++level) {
    std::vector<Walk> next;
    // The whole level is built before the row cap is looked at, so a query with a small cap can
    // still exceed the budget here. Levels below min_hops are grown too, since longer walks start
    // from them.
    QD_TRY(grow_level(ctx, hop, *from, rows.size() + out.size() + from->size() + kept, next));
    if (next.empty()) break;
    // Must follow grow_level, which read the previous level through `from`; that pointer is
    // invalid from here until it is set again below. With paths the old level is kept and counted:
    // for levels of 10, 20 and 30 walks, `kept` is 30 once the third is stored, and the 30 new
    // walks count through `from`.
    if (!need_paths && !levels.empty()) levels.clear();
    else if (!levels.empty()) kept += levels.back().size();
    levels.push_back(std::move(next));
    from = &levels.back();
    if (level >= hop.min_hops) {
      for (uint32_t i = 0; i < from->size(); ++i) {
        // Nodes were resolved when the walk stepped onto them, so the second lookup is made only
        // when there is a label to test.
        if (label.restricts() && !label.admits(ctx.db(), (*from)[i].node)) continue;
        if (cap && out.size() >= *cap) return {};
        QD_TRY(ctx.check_rows(rows.size() + out.size() + from->size() + kept + 1));
        // Without paths only the current level is left, so its position is 0 at any depth; with
        // paths it is the step count less one.
        const std::vector<std::vector<Walk>>& view = levels;
        out.push_back(row_of_walk(rows[(*from)[i].row], view, view.size() - 1, i, options));
      }
    }
    // Stops before another level is grown when the cap was met exactly by the last walk of this
    // one.
    if (cap && out.size() >= *cap) return {};
  }
  return {};
}

}  // namespace

HopLabel::HopLabel(const StoreView& db, const std::optional<std::string>& label) {
  if (!label) return;
  restricts_ = true;
  const uint32_t c = db.collections().find(seahash(*label));
  // A label naming no collection still restricts: it maps to an index that matches no node, so the
  // hop finds nothing rather than accepting all nodes.
  collection_ = c == kNoCollection ? kNoMember : c;
}

bool HopLabel::admits(const StoreView& db, uint64_t node) const {
  NodeRef n = db.resolve_node(node);
  return n && admits(*n);
}

Status MatchContext::check_rows(uint64_t held) const {
  if (held > kMatchRowBudget) return budget_error();
  return {};
}

Status MatchContext::tick() {
  if (++lists_read_ % kListsPerHookCall != 0) return {};
  return poll_query_cancel();
}

std::shared_ptr<const json::Value> MatchContext::payload(uint64_t node) {
  auto it = payloads_.find(node);
  if (it != payloads_.end()) return it->second;
  // A failed read is cached as the shared null as well, so a node without a readable payload is
  // tried once and not again for later rows.
  std::optional<json::Value> v = db_.read_node_value(node);
  ++payload_reads_;
  auto shared = v ? std::make_shared<const json::Value>(std::move(*v)) : null_value();
  payloads_.emplace(node, shared);
  return shared;
}

std::shared_ptr<const json::Value> MatchContext::members(uint64_t node, std::span<const std::string_view> names) {
  auto it = members_.find(node);
  if (it != members_.end()) return it->second;
  ++payload_reads_;
  auto shared = std::make_shared<const json::Value>(node_field_values_keyed(db_, node, names, scratch_));
  members_.emplace(node, shared);
  return shared;
}

bool MatchContext::has_payload(uint64_t node) { return payload(node) != null_value(); }

namespace {

// The nodes that `held` lacks, once each, in payload-offset order, so that
// the payload store is read front to back.
std::vector<uint64_t> in_offset_order(const StoreView& db, const std::vector<uint64_t>& nodes,
                                      const std::unordered_map<uint64_t, std::shared_ptr<const json::Value>>& held) {
  std::vector<std::pair<uint64_t, uint64_t>> by_offset;  // (offset, node)
  by_offset.reserve(nodes.size());
  for (uint64_t n : nodes) {
    if (held.count(n)) continue;
    std::optional<PayloadLocation> at = db.payload_location(n);
    // Nodes without a stored payload sort to the end; they are still passed on, so that their
    // empty result gets cached.
    by_offset.emplace_back(at ? at->offset : UINT64_MAX, n);
  }
  // Sorting by offset and then by id also brings repeats of a node together, which the loop below
  // relies on to drop them. Nodes 7, 3, 7 at offsets 100, 40, 100 become (40,3), (100,7), (100,7)
  // and give 3, 7.
  std::sort(by_offset.begin(), by_offset.end());
  std::vector<uint64_t> out;
  out.reserve(by_offset.size());
  for (const auto& [offset, n] : by_offset)
    if (out.empty() || out.back() != n) out.push_back(n);
  return out;
}

}  // namespace

void MatchContext::load_payloads(std::vector<uint64_t> nodes) {
  for (uint64_t n : in_offset_order(db_, nodes, payloads_)) payload(n);
}

void MatchContext::load_members(std::vector<uint64_t> nodes, std::span<const std::string_view> names) {
  for (uint64_t n : in_offset_order(db_, nodes, members_)) members(n, names);
}

std::vector<uint64_t> resolve_start_ids(const StoreView& db, StartKind kind, uint64_t value) {
  switch (kind) {
    case StartKind::StartNode:
      if (db.resolve_node(value)) return {value};
      return {};
    case StartKind::StartCollection:
      // A collection that is not found gives no start nodes, not an error.
      return db.collection_members(value).value_or(std::vector<uint64_t>{});
    case StartKind::StartAll:
      return db.all_node_ids();
  }
  return {};
}

Result<std::vector<BindingRow>> expand_match_pattern(MatchContext& ctx, const std::vector<uint64_t>& starts,
                                                     const std::vector<PatternHop>& hops,
                                                     const ExpandOptions& options) {
  std::vector<BindingRow> rows;
  // A pattern without hops gives no rows here, not one row per start; a caller that wants the
  // start nodes themselves must build those rows.
  if (hops.empty()) return rows;
  QD_TRY(ctx.check_rows(starts.size()));
  for (uint64_t id : starts) {
    if (!ctx.db().resolve_node(id)) continue;
    BindingRow row;
    row.start_id = id;
    // This first node also switches path recording on for the later copies, because grown_copy
    // copies path vectors only when path_nodes is not empty.
    if (options.need_paths) row.path_nodes.push_back(id);
    rows.push_back(std::move(row));
  }
  for (size_t h = 0; h < hops.size() && !rows.empty(); ++h) {
    const PatternHop& hop = hops[h];
    // Capping an earlier hop could lose matches. With a cap of 1 and two rows after the first hop,
    // of which only the second can be extended, an early cut would keep the first and return
    // nothing.
    std::optional<uint64_t> cap = h + 1 == hops.size() ? options.row_cap : std::nullopt;
    std::vector<BindingRow> out;
    if (hop.max_hops == 1) QD_TRY(expand_one_edge(ctx, rows, hop, cap, options, out));
    else QD_TRY(expand_walks(ctx, rows, hop, cap, options, out));
    rows = std::move(out);
  }
  return rows;
}

namespace {

std::string slug_of(const StoreView& db, uint64_t node) {
  NodeRef n = db.resolve_node(node);
  return n ? std::string(db.slug_of(n)) : std::string();
}

json::Value attributes_of(const StoreView& db, const HopEdge& e) {
  std::optional<json::Object> attrs = db.edge_attributes(AdjEntry{0, e.type_hash, e.meta_id});
  return json::Value(attrs ? std::move(*attrs) : json::Object());
}

json::Value relationship(std::string from, std::string to, std::string type, json::Value attrs) {
  json::Object r;
  r.emplace("attrs", std::move(attrs));
  r.emplace("from", json::Value(std::move(from)));
  r.emplace("to", json::Value(std::move(to)));
  r.emplace("type", json::Value(std::move(type)));
  return json::Value(std::move(r));
}

// The stored edge of one step a -> b of a hop, found again by its ends.
json::Value step_relationship(const StoreView& db, uint64_t a, uint64_t b, const PatternHop& hop) {
  uint64_t from = hop.backward ? b : a, to = hop.backward ? a : b;
  auto found = db.edge_type_between(from, to, hop.type_hash);
  // Tries the outgoing edge first, as the expansion does. When only b -> a is stored, the ends are
  // swapped so that "from" and "to" show the stored direction, not the direction walked.
  if (!found && hop.undirected) {
    found = db.edge_type_between(b, a, hop.type_hash);
    if (found) std::swap(from, to);
  }
  if (!found) return relationship(slug_of(db, from), slug_of(db, to), "", json::Value(json::Object()));
  return relationship(slug_of(db, from), slug_of(db, to), std::move(found->first), std::move(found->second));
}

// The edge a one-edge hop followed, exactly.
json::Value exact_relationship(const StoreView& db, uint64_t a, uint64_t b, const HopEdge& e) {
  // Uses the recorded adjacency entry instead of a search by ends, so with parallel edges between
  // two nodes the relationship shows the edge this row followed.
  uint64_t from = e.reversed ? b : a, to = e.reversed ? a : b;
  const std::string* name = db.edges().type_name(e.type_hash);
  return relationship(slug_of(db, from), slug_of(db, to), name ? *name : std::string(), attributes_of(db, e));
}

json::Value path_value(const StoreView& db, const BindingRow& row, const std::vector<PatternHop>& hops) {
  json::Array nodes, rels;
  for (uint64_t n : row.path_nodes) nodes.push_back(json::Value(slug_of(db, n)));
  size_t length = row.path_nodes.empty() ? 0 : row.path_nodes.size() - 1;
  // The cursor p runs over the steps of the whole path, and hop j takes those up to target_pos[j].
  // For a one-edge hop and then a two-step walk, target_pos is {1, 3}: hop 0 covers step 0, hop 1
  // covers steps 1 and 2, and the length is 3.
  size_t p = 0;
  for (size_t j = 0; j < hops.size(); ++j) {
    size_t end = j < row.target_pos.size() ? row.target_pos[j] : p + 1;
    // Clamped to the path length so that p + 1 stays a valid index into path_nodes.
    size_t limit = std::min(length, end);
    bool exact = j < row.edges.size() && row.edges[j].has_value();
    for (; p < limit; ++p) {
      uint64_t a = row.path_nodes[p], b = row.path_nodes[p + 1];
      rels.push_back(exact ? exact_relationship(db, a, b, *row.edges[j]) : step_relationship(db, a, b, hops[j]));
    }
  }
  json::Object path;
  path.emplace("length", json::Value(static_cast<uint64_t>(length)));
  path.emplace("nodes", json::Value(std::move(nodes)));
  path.emplace("relationships", json::Value(std::move(rels)));
  return json::Value(std::move(path));
}

}  // namespace

json::Value step_edge_object(const StoreView& db, uint64_t a, uint64_t b, const PatternHop& hop) {
  return step_relationship(db, a, b, hop);
}

namespace {

enum class Need : uint8_t { None, Members, Whole };

bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

Need need_of(const MaterializeOptions& options, std::string_view var) {
  if (!options.needs) return Need::Whole;
  // Tested before by_members, so a variable in both lists is bound whole.
  if (listed(options.needs->whole, var)) return Need::Whole;
  if (listed(options.needs->by_members, var)) return Need::Members;
  return Need::None;
}

// Binds a node variable as the query reads it.
void bind_node(MatchContext& ctx, BindingMap& m, const std::string& var, uint64_t node, Need need,
               std::span<const std::string_view> members) {
  switch (need) {
    case Need::None: return;
    // Node 0 means that the row has no node for the variable; it is bound to null rather than left
    // unbound, unlike Need::None.
    case Need::Members: m.bind(var, node ? ctx.members(node, members) : null_value(), node); return;
    case Need::Whole: m.bind(var, node ? ctx.payload(node) : null_value(), node); return;
  }
}

}  // namespace

std::vector<BindingMap> materialize_bindings(MatchContext& ctx, const std::vector<BindingRow>& rows,
                                             const std::vector<PatternHop>& hops,
                                             const MaterializeOptions& options) {
  Need start_need = options.start_var ? need_of(options, *options.start_var) : Need::None;
  std::vector<Need> hop_need;
  for (const PatternHop& hop : hops) hop_need.push_back(need_of(options, hop.target_var));
  std::vector<std::string_view> members;
  // These are views into the strings of options.needs, which must outlive this call.
  if (options.needs) members.assign(options.needs->members.begin(), options.needs->members.end());
  std::vector<uint64_t> whole, by_members;
  auto note = [&](Need need, uint64_t node) {
    if (need == Need::Whole) whole.push_back(node);
    else if (need == Need::Members) by_members.push_back(node);
  };
  for (const BindingRow& row : rows) {
    note(start_need, row.start_id);
    for (size_t i = 0; i < row.hop_nodes.size() && i < hop_need.size(); ++i) note(hop_need[i], row.hop_nodes[i]);
  }
  // Loading happens before any row is bound, so that the payload store is read in offset order;
  // bind_node then finds its values in the context's caches instead of reading in row order.
  ctx.load_payloads(std::move(whole));
  ctx.load_members(std::move(by_members), members);
  std::vector<BindingMap> out;
  out.reserve(rows.size());
  for (const BindingRow& row : rows) {
    BindingMap m;
    // Room for an edge variable and a target per hop, plus the start and the path: 6 entries for
    // two hops.
    m.reserve(2 * hops.size() + 2);
    if (options.start_var) bind_node(ctx, m, *options.start_var, row.start_id, start_need, members);
    for (size_t i = 0; i < hops.size(); ++i) {
      const PatternHop& hop = hops[i];
      if (hop.edge_var) {
        // A multi-edge hop, or a hop expanded without record_edges, has no single edge to read, so
        // its edge variable is bound to an empty object.
        bool one_edge = hop.max_hops == 1 && i < row.edges.size() && row.edges[i].has_value();
        json::Value attrs = options.edge_attrs && one_edge ? attributes_of(ctx.db(), *row.edges[i])
                                                           : json::Value(json::Object());
        m.bind(*hop.edge_var, std::move(attrs));
      }
      uint64_t node = i < row.hop_nodes.size() ? row.hop_nodes[i] : 0;
      bind_node(ctx, m, hop.target_var, node, hop_need[i], members);
    }
    // Relies on rows expanded with need_paths; without it the path has length 0 and empty node and
    // relationship lists.
    if (options.path_var) m.bind(*options.path_var, path_value(ctx.db(), row, hops));
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace quendal::query
