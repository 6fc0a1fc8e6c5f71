// The topology files of a Database (see topology_files.h).
#include "persist/topology_files.h"

#include <algorithm>
#include <cassert>
#include <initializer_list>
#include <cstdio>

#include "common/hash.h"
#include "common/prefetch.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "geo/geojson.h"
#include "lib/database.h"
#include "persist/member_keys.h"
#include "storage/collections.h"
#include "storage/json_surgery.h"
#include "storage/payload_bulk.h"
#include "storage/payload_fields.h"
#include "storage/payload_store.h"
#include "storage/slug_key.h"
#include "vector/worker_pool.h"

namespace quendal {

// The stores that writing and loading the files reach past the view: the
// summaries, which the view does not hold, and the node map, collections
// and edge store that a load fills as restore does. Database names this
// class a friend; nothing outside this file uses it.
class TopologyFiles {
 public:
  static NodeMap& nodes(Database& db) { return db.nodes; }
  static CollectionTable& collections(Database& db) { return db.collections; }
  static EdgeStore& edges(Database& db) { return db.edges; }
  static std::unordered_map<NodeId, SpatialMeta>& spatial_metas(Database& db) { return db.spatial_metas; }
  static const std::unordered_map<NodeId, SpatialMeta>& spatial_metas(const Database& db) {
    return db.spatial_metas;
  }
};

namespace {

TopoSpatial to_topo(const SpatialMeta& m) {
  return {m.centroid_lat, m.centroid_lon, m.bbox_min_lat, m.bbox_min_lon, m.bbox_max_lat, m.bbox_max_lon};
}

SpatialMeta from_topo(const TopoSpatial& s) { return {s[0], s[1], s[2], s[3], s[4], s[5]}; }

std::string hex16(uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace

namespace {

// The summary of a node's geometry, read from its payload.
std::optional<SpatialMeta> spatial_from_payload(const Database& db, const TopoNodeRecord& r) {
  std::optional<std::string> text = db.view().payloads().read_json_text(r.payload_offset, r.payload_len);
  if (!text) return std::nullopt;
  Result<json::Value> value = json::parse(*text, kDocumentMaxDepth);
  if (!value.ok()) return std::nullopt;
  return spatial_meta_of_payload(*value);
}

void add_memory_rows(const Database& db, std::vector<TopoNodeRow>& rows,
                     std::vector<std::pair<uint64_t, TopoSpatial>>& spatial) {
  rows.reserve(rows.size() + db.view().nodes().size());
  for (const NodeData& n : db.view().nodes().records())
    rows.push_back({n.id, db.slug_of(n), db.collection_of(n), n.payload_offset, n.payload_len});
  const std::unordered_map<NodeId, SpatialMeta>& metas = TopologyFiles::spatial_metas(db);
  spatial.reserve(spatial.size() + metas.size());
  for (const auto& [id, meta] : metas) spatial.emplace_back(id, to_topo(meta));
}

// The bag of an edge linked with a value that is not an object (link_meta
// with 42 or "label"): it has no attributes to merge, but it is an edge
// with a meta id, which update_edge selects, and is written as its own
// text so that the load links it the same way. A null bag (an empty
// object, or one whose members all went to the fast lane) is written as
// an edge without attributes.
const json::Value* kept_whole_bag(const Database& db, const AdjEntry& e) {
  if (e.meta_id == NO_META) return nullptr;
  const json::Value* bag = db.view().edges().meta_bag(e.meta_id);
  return bag && !bag->is_object() && !bag->is_null() ? bag : nullptr;
}

// Every edge of the edge store whose ends are both nodes of the writer, by
// source in node-index order and then in forward-list order. The store's
// own lists, not the merged view of a paged handle: the files' edges come
// through add_base_edges.
Status add_memory_edges(const Database& db, TopologyWriter& w) {
  std::string attributes;
  std::string hex_name;
  for (size_t i = 0; i < w.node_count(); ++i) {
    const NodeId from = w.node_id(i);
    const EdgeStore::AdjList* out = db.view().edges().out_list(from);
    if (!out) continue;
    for (const AdjEntry& e : *out) {
      if (!w.has_node(e.peer)) continue;
      std::string_view type;
      if (const std::string* name = db.view().edges().type_name(e.type_hash)) {
        type = *name;
      } else {
        hex_name = hex16(e.type_hash);
        type = hex_name;
      }
      attributes.clear();
      if (std::optional<json::Object> object = db.edge_attributes(e))
        json::write(json::Value(std::move(*object)), attributes);
      else if (const json::Value* bag = kept_whole_bag(db, e))
        json::write(*bag, attributes);
      QD_TRY(w.add_edge(from, e.peer, type, attributes));
    }
  }
  return {};
}

// The base's nodes that are neither removed nor held in memory, with
// their stored summaries; files without spatial.bin have none stored, so
// they are read from the payloads, as a load reads them.
void add_base_rows(const Database& db, const PagedBase& base, std::vector<TopoNodeRow>& rows,
                   std::vector<std::pair<uint64_t, TopoSpatial>>& spatial) {
  const Topology& t = base.topology;
  rows.reserve(rows.size() + t.node_count());
  for (uint64_t i = 0; i < t.node_count(); ++i) {
    std::optional<std::string_view> slug = t.slug(i);
    std::optional<uint64_t> id = t.node_id(i);
    if (!slug || !id || db.view().nodes().find(*id) || base.removed(*id)) continue;
    const TopoNodeRecord r = *t.node_record(i);
    rows.push_back({*id, *slug, t.collection_name(r.collection).value_or(""), r.payload_offset, r.payload_len});
    if (std::optional<TopoSpatial> s = t.node_spatial(i)) spatial.emplace_back(*id, *s);
    else if (!t.has_spatial_file())
      if (std::optional<SpatialMeta> m = spatial_from_payload(db, r)) spatial.emplace_back(*id, to_topo(*m));
  }
}

// The base's edges that no overlay operation took over, with their
// attribute texts as stored.
Status add_base_edges(const PagedBase& base, TopologyWriter& w) {
  const Topology& t = base.topology;
  for (uint64_t j = 0; j < t.node_count(); ++j) {
    std::optional<uint64_t> from = t.node_id(j);
    if (!from || !w.has_node(*from)) continue;
    for (const TopoEdge& e : t.neighbors(Topology::Direction::Out, j)) {
      if (e.type_id >= t.edge_type_names().size() || base.skipped(*from, t.edge_type_hashes()[e.type_id])) continue;
      std::optional<uint64_t> to = t.node_id(e.peer);
      if (!to) continue;
      std::string_view attributes;
      if (e.attribute != kTopoNoAttributes) {
        std::optional<std::string_view> text = t.attribute_text(e.attribute);
        if (!text) return topo_damaged(TopoFile::EdgeMeta);
        attributes = *text;
      }
      QD_TRY(w.add_edge(*from, *to, t.edge_type_names()[e.type_id], attributes));
    }
  }
  return {};
}

}  // namespace

Result<TopologyWriter> topology_writer_of(const Database& db) {
  std::vector<TopoNodeRow> rows;
  std::vector<std::pair<uint64_t, TopoSpatial>> spatial;
  add_memory_rows(db, rows, spatial);
  QD_ASSIGN_OR_RETURN(TopologyWriter w, TopologyWriter::make(std::move(rows), spatial));
  QD_TRY(add_memory_edges(db, w));
  return w;
}

Result<TopologyWriter> topology_writer_of(const Database& db, const PagedBase& base) {
  std::vector<TopoNodeRow> rows;
  std::vector<std::pair<uint64_t, TopoSpatial>> spatial;
  add_memory_rows(db, rows, spatial);  // first, so that their summaries win
  add_base_rows(db, base, rows, spatial);
  QD_ASSIGN_OR_RETURN(TopologyWriter w, TopologyWriter::make(std::move(rows), spatial));
  QD_TRY(add_base_edges(base, w));
  QD_TRY(add_memory_edges(db, w));
  return w;
}

std::vector<OutsideEdge> edges_outside_topology(const Database& db) {
  std::vector<OutsideEdge> out;
  const NodeMap& nodes = db.view().nodes();
  db.view().edges().for_each_out([&](uint64_t from, const EdgeStore::AdjList& list) {
    const bool source = nodes.find(from) != nullptr;
    for (const AdjEntry& e : list)
      if (!source || !nodes.find(e.peer)) out.push_back({from, e});
  });
  return out;
}

namespace {

// Whether every attributed entry of adj_fwd.bin names a text of
// edgemeta.bin that is JSON (an object, or the whole bag of an edge linked
// with another value); checked before anything changes.
Status check_attributes(const Topology& t, const TopoLists& forward) {
  for (const TopoEdge& e : forward.entries) {
    if (e.attribute == kTopoNoAttributes) continue;
    std::optional<std::string_view> text = t.attribute_text(e.attribute);
    Result<json::Value> value =
        text && valid_utf8(*text) ? json::parse(*text, kDocumentMaxDepth) : Result<json::Value>(make_error(""));
    if (!value.ok()) return topo_damaged(TopoFile::EdgeMeta);
  }
  return {};
}

// topology_node_spatial from the node's record, read already.
std::optional<SpatialMeta> record_spatial(const Database& db, const Topology& t, const TopoNodeRecord& r) {
  if (!t.has_spatial_file()) return spatial_from_payload(db, r);
  std::optional<TopoSpatial> s = t.record_spatial(r);
  return s ? std::optional<SpatialMeta>(from_topo(*s)) : std::nullopt;
}

}  // namespace

std::optional<SpatialMeta> topology_node_spatial(const Database& db, const Topology& t, uint64_t i) {
  std::optional<TopoNodeRecord> r = t.node_record(i);
  return r ? record_spatial(db, t, *r) : std::nullopt;
}

namespace {

// Files a node under id with the record's location and its collection
// (an index of the collection table, or kNoCollection), replacing a node
// of that id; `may_exist` false says there is none to replace.
void insert_node(Database& db, NodeId id, std::string_view slug, uint32_t collection, const TopoNodeRecord& r,
                 bool may_exist) {
  NodeMap& nodes = TopologyFiles::nodes(db);
  CollectionTable& collections = TopologyFiles::collections(db);
  NodeData old;
  if (may_exist && nodes.take(id, old) && old.collection != kNoCollection) {
    collections.at(old.collection).odd_keys.erase(id);
    if (collections.leave(old.collection, old.member_pos)) collections.compact(old.collection, nodes);
  }
  NodeData& node = nodes.insert(id, slug);
  nodes.place(node, slug, PayloadLocation{r.payload_offset, r.payload_len}, {}, nullptr);
  if (collection == kNoCollection) return;
  node.collection = collection;
  node.member_pos = collections.join(collection, id);
}

bool key_matches(const Database& db, const NodeData& n, std::string_view stored) {
  return key_matches(db.view().payloads(), stored, n.payload_offset, n.payload_len,
                     db.slug_of(n).substr(db.collection_of(n).size() + 1));
}

// Marks the members whose slug is not "collection/_key": by the slug alone
// when it lacks the collection prefix, else by the stored `_key`. Those
// payloads are read in offset order, neighbours merged into one read.
void note_odd_keys(Database& db, const std::vector<NodeId>& loaded) {
  CollectionTable& collections = TopologyFiles::collections(db);
  std::vector<BulkReadEntry> to_read;
  for (NodeId id : loaded) {
    const NodeData* n = db.view().nodes().find(id);
    if (!n || n->collection == kNoCollection) continue;
    std::string_view c = db.collection_of(*n);
    std::string_view slug = db.slug_of(*n);
    if (slug.size() > c.size() && slug.starts_with(c) && slug[c.size()] == '/')
      to_read.push_back({id, n->payload_offset, n->payload_len});
    else
      collections.at(n->collection).odd_keys.insert(id);
  }
  std::string bytes;
  for (const BulkReadGroup& g : plan_bulk_reads(std::move(to_read))) {
    const bool read = db.view().payloads().read_into(g.start, g.end - g.start, bytes);
    for (const BulkReadEntry& e : g.entries) {
      const NodeData* n = db.view().nodes().find(e.id);
      std::string_view stored;
      if (read) stored = std::string_view(bytes).substr(e.offset - g.start, e.length);
      if (!read || !key_matches(db, *n, stored)) collections.at(n->collection).odd_keys.insert(e.id);
    }
  }
}

// Marks every collection of the loaded members keys_unchecked.
void defer_key_check(Database& db, const std::vector<NodeId>& loaded) {
  for (NodeId id : loaded)
    if (const NodeData* n = db.view().nodes().find(id); n && n->collection != kNoCollection)
      TopologyFiles::collections(db).at(n->collection).keys_unchecked = true;
}

// What load_nodes filed.
struct LoadedNodes {
  std::vector<NodeId> loaded;              // in file order
  std::vector<uint32_t> table_index;       // by dict.bin collection; kNoCollection before its first member
  // Whether the ids came strictly ascending into an empty node map, so
  // that each node's record is the one its index filed.
  bool fresh = false;
  // With `keys` at Read: the members whose slug starts with their
  // collection's name and '/', whose stored `_key` is to be checked.
  std::vector<MemberKeyCheck::Member> members;
};

// The id of each node index: the SeaHash of its slug; none without a
// readable slug. It reads the files only, so it may run beside their checks.
std::vector<std::optional<NodeId>> node_ids(const Topology& t) {
  std::vector<std::optional<NodeId>> ids(t.node_count());
  for (uint64_t i = 0; i < t.node_count(); ++i)
    if (std::optional<std::string_view> slug = t.slug(i)) ids[i] = seahash(*slug);
  return ids;
}

// Files every node with an id (`ids`, of node_ids); a member whose slug
// does not start with its collection's name and '/' is odd by that alone.
LoadedNodes load_nodes(Database& db, const Topology& t, const std::vector<std::optional<NodeId>>& ids_of,
                       KeyCheck keys, std::span<const uint32_t> slots) {
  LoadedNodes out;
  // The collection table index of each dict.bin collection: the given
  // one, else interned at its first member.
  std::vector<uint32_t>& table_index = out.table_index;
  table_index.assign(t.collection_names().size(), kNoCollection);
  if (slots.size() == table_index.size()) table_index.assign(slots.begin(), slots.end());
  auto collection_of = [&](int32_t c) {
    if (c < 0 || static_cast<size_t>(c) >= table_index.size()) return kNoCollection;
    const std::string& name = t.collection_names()[c];
    if (name.empty()) return kNoCollection;
    if (table_index[c] == kNoCollection)
      table_index[c] = TopologyFiles::collections(db).intern(seahash(name), name);
    return table_index[c];
  };
  NodeMap& node_map = TopologyFiles::nodes(db);
  // Sized once for every node of the files, so that no insert rehashes.
  node_map.reserve(node_map.size() + t.node_count());
  std::vector<NodeId>& loaded = out.loaded;
  loaded.reserve(t.node_count());
  if (keys == KeyCheck::Read) out.members.reserve(t.node_count());
  // Files list their nodes by ascending id. While the ids come strictly
  // ascending into a map that held no node, none can be there already, and
  // each node's record is the one filed here; otherwise every insert looks
  // for one to replace, and the key check reads the records back.
  bool& fresh = out.fresh;
  fresh = node_map.size() == 0;
  CollectionTable& table = TopologyFiles::collections(db);
  // The ids fall anywhere in the probe table: each one's slot is asked
  // for a few nodes ahead.
  constexpr uint64_t kAhead = 8;
  for (uint64_t i = 0; i < t.node_count(); ++i) {
    if (i + kAhead < t.node_count() && ids_of[i + kAhead]) node_map.prefetch_slot(*ids_of[i + kAhead]);
    if (!ids_of[i]) continue;
    const std::string_view slug = *t.slug(i);  // readable, as it has an id
    const TopoNodeRecord r = *t.node_record(i);
    const NodeId id = *ids_of[i];
    if (!loaded.empty() && id <= loaded.back()) fresh = false;
    const uint32_t c = collection_of(r.collection);
    insert_node(db, id, slug, c, r, !fresh);
    std::optional<SpatialMeta> spatial = record_spatial(db, t, r);
    std::unordered_map<NodeId, SpatialMeta>& metas = TopologyFiles::spatial_metas(db);
    if (spatial) metas[id] = *spatial;
    else if (!metas.empty()) metas.erase(id);
    loaded.push_back(id);
    if (keys != KeyCheck::Read || c == kNoCollection) continue;
    const std::string& name = table.at(c).name;
    if (slug.size() > name.size() && slug.starts_with(name) && slug[name.size()] == '/')
      out.members.push_back({r.payload_offset, r.payload_len, c, id, slug.substr(name.size() + 1), false});
    else
      table.at(c).odd_keys.insert(id);
  }
  return out;
}

// Notes the odd members the check found.
void note_checked_keys(Database& db, const MemberKeyCheck& check) {
  CollectionTable& collections = TopologyFiles::collections(db);
  for (const MemberKeyCheck::Member& m : check.members())
    if (m.odd) collections.at(m.collection).odd_keys.insert(m.id);
}

// The `_key` of the loaded members: from the check that ran beside the
// edges of a fresh load, else read again from the node map; or deferred.
void note_keys(Database& db, const LoadedNodes& nodes, KeyCheck keys, const MemberKeyCheck* check) {
  switch (keys) {
    case KeyCheck::Read:
      if (check) note_checked_keys(db, *check);
      else note_odd_keys(db, nodes.loaded);
      return;
    case KeyCheck::Defer:
      defer_key_check(db, nodes.loaded);
      return;
  }
}

// How the edges of adj_fwd.bin fill the edge store: which entries load,
// and the length each list will have, so that every list is made with its
// room once and filled by slot ordinal.
struct EdgePlan {
  std::vector<uint8_t> loads;     // by entry of the decoded forward lists
  std::vector<uint32_t> out;      // loading entries, by node index
  std::vector<uint32_t> in;
  // Whether the node gets an out (in) list even without a loading entry,
  // as it did when lists were made per entry read: a source whose block is
  // not empty, a target named by a source with an id.
  std::vector<uint8_t> out_list, in_list;
};

EdgePlan plan_edges(const Topology& t, const TopoLists& forward, const std::vector<std::optional<NodeId>>& ids,
                    const EdgePairSkip& skip) {
  const uint64_t n = t.node_count();
  const std::vector<uint64_t>& type_hashes = t.edge_type_hashes();
  EdgePlan plan;
  plan.loads.assign(forward.entries.size(), 0);
  plan.out.assign(n, 0);
  plan.in.assign(n, 0);
  plan.out_list.assign(n, 0);
  plan.in_list.assign(n, 0);
  // Which nodes have an id, as bits: the peers are read in no order, and
  // the bits stay in the cache where the ids would not.
  std::vector<uint64_t> named((n + 63) / 64, 0);
  for (uint64_t i = 0; i < n; ++i)
    if (ids[i]) named[i / 64] |= uint64_t{1} << (i % 64);
  auto has_id = [&](uint64_t i) { return (named[i / 64] >> (i % 64)) & 1; };
  for (uint64_t j = 0; j < n; ++j) {
    if (!ids[j]) continue;
    const uint64_t begin = forward.starts[j], end = forward.starts[j + 1];
    plan.out_list[j] = begin < end;
    for (uint64_t k = begin; k < end; ++k) {
      const TopoEdge& e = forward.entries[k];
      if (e.peer >= n || !has_id(e.peer)) continue;
      plan.in_list[e.peer] = 1;
      if (e.type_id >= type_hashes.size() || (skip && skip(*ids[j], type_hashes[e.type_id]))) continue;
      plan.loads[k] = 1;
      ++plan.out[j];
      ++plan.in[e.peer];
    }
  }
  return plan;
}

// The edge store's lists for the edges of the files, each made with its
// room: what the edges' load fills by slot ordinal.
struct EdgeLists {
  EdgePlan plan;
  std::vector<uint32_t> ord;   // by node index: the slot ordinal of its lists
  std::vector<NodeId> id_of;   // by node index: its id, 0 without one
};

// Makes the lists. It changes the edge store only, so it may run beside
// the load of the nodes.
EdgeLists open_edge_lists(Database& db, const Topology& t, const TopoLists& forward,
                          const std::vector<std::optional<NodeId>>& ids, const EdgePairSkip& skip) {
  AdjacencyLists& adjacency = TopologyFiles::edges(db).adjacency;
  const uint64_t n = t.node_count();
  EdgeLists lists{plan_edges(t, forward, ids, skip), std::vector<uint32_t>(n, AdjOrdinals::kNone),
                  std::vector<NodeId>(n, 0)};
  const EdgePlan& plan = lists.plan;
  // Each node's lists are made together, so that the second lookup of its
  // id finds the index bucket the first one brought into the cache.
  uint64_t ends = 0;
  for (uint64_t i = 0; i < n; ++i) ends += plan.out_list[i] || plan.in_list[i];
  adjacency.reserve_nodes(adjacency.node_count() + ends);
  constexpr uint64_t kAhead = 8;
  for (uint64_t i = 0; i < n; ++i) {
    if (i + kAhead < n && ids[i + kAhead]) adjacency.prefetch(*ids[i + kAhead]);
    if (ids[i]) lists.id_of[i] = *ids[i];
    if (plan.in_list[i]) lists.ord[i] = adjacency.open_list(lists.id_of[i], AdjDir::In, plan.in[i]);
    if (plan.out_list[i]) lists.ord[i] = adjacency.open_list(lists.id_of[i], AdjDir::Out, plan.out[i]);
  }
  return lists;
}

// Fills the lists with the edges of adj_fwd.bin; attributed ones go
// through apply_link_meta, which reads the node map, so the nodes are in.
Status load_edges(Database& db, const Topology& t, const TopoLists& forward,
                  const std::vector<std::optional<NodeId>>& ids, const EdgeLists& lists) {
  EdgeStore& edges = TopologyFiles::edges(db);
  AdjacencyLists& adjacency = edges.adjacency;
  const uint64_t n = t.node_count();
  const EdgePlan& plan = lists.plan;
  const std::vector<uint32_t>& ord = lists.ord;
  const std::vector<NodeId>& id_of = lists.id_of;
  const std::vector<std::string>& types = t.edge_type_names();
  const std::vector<uint64_t>& type_hashes = t.edge_type_hashes();
  // A type's name is recorded at its first plain edge, as insert_edge
  // records it; the later ones find it there.
  std::vector<uint8_t> named(types.size(), 0);
  // Each entry's target list is a miss in a large store: its id and slot
  // ordinal are asked for far ahead, its slot nearer, and the place of its
  // next entry (read from the slot) a few entries ahead.
  constexpr uint64_t kIdsAhead = 48, kSlotAhead = 24, kTailAhead = 12;
  const std::vector<TopoEdge>& entries = forward.entries;
  const uint64_t total = entries.size();
  auto peer_at = [&](uint64_t k) { return entries[k].peer < n ? entries[k].peer : 0; };
  for (uint64_t j = 0; j < n; ++j) {
    if (!ids[j]) continue;
    const NodeId from = id_of[j];
    for (uint64_t k = forward.starts[j]; k < forward.starts[j + 1]; ++k) {
      if (k + kIdsAhead < total) {
        prefetch_read(&ord[peer_at(k + kIdsAhead)]);
        prefetch_read(&id_of[peer_at(k + kIdsAhead)]);
      }
      if (k + kSlotAhead < total && ord[peer_at(k + kSlotAhead)] != AdjOrdinals::kNone)
        adjacency.prefetch_slot_at(ord[peer_at(k + kSlotAhead)]);
      if (k + kTailAhead < total && plan.loads[k + kTailAhead])
        adjacency.prefetch_tail_at(ord[entries[k + kTailAhead].peer], AdjDir::In);
      if (!plan.loads[k]) continue;
      const TopoEdge& e = entries[k];
      if (e.attribute != kTopoNoAttributes) {
        // check_attributes found every text to be JSON.
        QD_TRY(db.apply_link_meta(*t.slug(j), *t.slug(e.peer), types[e.type_id], *t.attribute_text(e.attribute)));
        continue;
      }
      const uint64_t type_hash = type_hashes[e.type_id];
      if (!named[e.type_id]) {
        std::string& name = edges.type_names[type_hash];
        if (name != types[e.type_id]) name.assign(types[e.type_id]);
        named[e.type_id] = 1;
      }
      adjacency.push_at(ord[j], AdjDir::Out, AdjEntry{id_of[e.peer], type_hash, NO_META});
      adjacency.push_at(ord[e.peer], AdjDir::In, AdjEntry{from, type_hash, NO_META});
    }
  }
  return {};
}

}  // namespace

Status load_topology(Database& db, TopologyImages images, KeyCheck keys) {
  QD_ASSIGN_OR_RETURN(Topology t, Topology::open(std::move(images)));
  return load_topology(db, t, keys);
}

namespace {

// Runs the tasks, side by side when there are workers for them (each
// worker takes the next task not yet taken), else one after the other.
Status side_by_side(std::initializer_list<std::function<void()>> tasks) {
  return parallel_for(0, static_cast<uint32_t>(tasks.size()), [&](uint32_t first, uint32_t last) {
    for (uint32_t k = first; k < last; ++k) tasks.begin()[k]();
  });
}

}  // namespace

Status load_topology(Database& db, const Topology& t, KeyCheck keys, const EdgePairSkip& skip,
                     std::span<const uint32_t> slots) {
  // Every block is checked before anything changes; adj_fwd.bin's blocks
  // are decoded once, by the check, and the load reads them from there.
  TopoLists forward;
  Status forward_blocks, reverse_blocks, entries, attributes;
  std::vector<std::optional<NodeId>> ids;
  QD_TRY(side_by_side({
      [&] {
        forward_blocks = t.check_forward_blocks(&forward);
        if (forward_blocks.ok()) attributes = check_attributes(t, forward);
      },
      [&] { reverse_blocks = t.check_reverse_blocks(); },
      [&] { entries = t.check_entries(); },
      [&] { ids = node_ids(t); }}));
  QD_TRY(std::move(forward_blocks));
  QD_TRY(std::move(reverse_blocks));
  QD_TRY(std::move(entries));
  QD_TRY(std::move(attributes));
  // The nodes go in while the edge store makes its lists; then the
  // edges go in while the `_key` check of a fresh load reads payloads.bin,
  // when the payloads are a local file (any other reads the records back
  // afterwards).
  LoadedNodes nodes;
  std::optional<EdgeLists> lists;
  QD_TRY(side_by_side({[&] { nodes = load_nodes(db, t, ids, keys, slots); },
                       [&] { lists.emplace(open_edge_lists(db, t, forward, ids, skip)); }}));
  const PayloadStore& payloads = db.view().payloads();
  std::optional<MemberKeyCheck> check;
  Status edges;
  QD_TRY(side_by_side({
      [&] { edges = load_edges(db, t, forward, ids, *lists); },
      [&] {
        if (keys != KeyCheck::Read || !nodes.fresh || payloads.file_descriptor() < 0) return;
        check.emplace(std::move(nodes.members), payload_file_length(payloads));
        check->run(payloads);
      }}));
  note_keys(db, nodes, keys, check ? &*check : nullptr);
  return edges;
}

}  // namespace quendal
