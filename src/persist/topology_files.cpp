// The topology files of a Database (see topology_files.h).
#include "persist/topology_files.h"

#include <algorithm>
#include <cstdio>

#include "common/hash.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "geo/geojson.h"
#include "lib/database.h"
#include "storage/collections.h"
#include "storage/payload_bulk.h"
#include "storage/payload_fields.h"
#include "storage/payload_store.h"
#include "storage/slug_key.h"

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
Status check_attributes(const Topology& t) {
  for (uint64_t j = 0; j < t.node_count(); ++j) {
    for (const TopoEdge& e : t.neighbors(Topology::Direction::Out, j)) {
      if (e.attribute == kTopoNoAttributes) continue;
      std::optional<std::string_view> text = t.attribute_text(e.attribute);
      Result<json::Value> value =
          text && valid_utf8(*text) ? json::parse(*text, kDocumentMaxDepth) : Result<json::Value>(make_error(""));
      if (!value.ok()) return topo_damaged(TopoFile::EdgeMeta);
    }
  }
  return {};
}

}  // namespace

std::optional<SpatialMeta> topology_node_spatial(const Database& db, const Topology& t, uint64_t i) {
  if (!t.has_spatial_file()) {
    std::optional<TopoNodeRecord> r = t.node_record(i);
    return r ? spatial_from_payload(db, *r) : std::nullopt;
  }
  std::optional<TopoSpatial> s = t.node_spatial(i);
  return s ? std::optional<SpatialMeta>(from_topo(*s)) : std::nullopt;
}

namespace {

// Files a node under id with the record's location and its collection
// (an index of the collection table, or kNoCollection), replacing a node
// of that id.
void insert_node(Database& db, NodeId id, std::string_view slug, uint32_t collection, const TopoNodeRecord& r) {
  NodeMap& nodes = TopologyFiles::nodes(db);
  CollectionTable& collections = TopologyFiles::collections(db);
  NodeData old;
  if (nodes.take(id, old) && old.collection != kNoCollection) {
    collections.at(old.collection).odd_keys.erase(id);
    if (collections.leave(old.collection, old.member_pos)) collections.compact(old.collection, nodes);
  }
  NodeData& node = nodes.insert(id, slug);
  node.payload_offset = r.payload_offset;
  node.payload_len = r.payload_len;
  if (collection == kNoCollection) return;
  node.collection = collection;
  node.member_pos = collections.join(collection, id);
}

// Whether a member filed as "collection/rest" has `_key` "rest"; a
// payload stored as a binary record is read as its JSON text.
bool key_matches(const Database& db, const NodeData& n, std::string_view stored) {
  std::optional<std::string> text;
  if (!stored.empty() && (stored[0] == 1 || stored[0] == 2)) {
    text = db.view().payloads().read_json_text(n.payload_offset, n.payload_len);
    if (!text) return false;
    stored = *text;
  }
  std::optional<json::Value> key = payload_field_value(db, stored, "_key");
  return key && key->is_string() && key->as_string() == db.slug_of(n).substr(db.collection_of(n).size() + 1);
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

void load_nodes(Database& db, const Topology& t, KeyCheck keys, std::span<const uint32_t> slots) {
  // The collection table index of each dict.bin collection: the given
  // one, else interned at its first member.
  std::vector<uint32_t> table_index(t.collection_names().size(), kNoCollection);
  if (slots.size() == table_index.size()) table_index.assign(slots.begin(), slots.end());
  auto collection_of = [&](int32_t c) {
    if (c < 0 || static_cast<size_t>(c) >= table_index.size()) return kNoCollection;
    const std::string& name = t.collection_names()[c];
    if (name.empty()) return kNoCollection;
    if (table_index[c] == kNoCollection)
      table_index[c] = TopologyFiles::collections(db).intern(seahash(name), name);
    return table_index[c];
  };
  std::vector<NodeId> loaded;
  loaded.reserve(t.node_count());
  for (uint64_t i = 0; i < t.node_count(); ++i) {
    std::optional<std::string_view> slug = t.slug(i);
    if (!slug) continue;
    const TopoNodeRecord r = *t.node_record(i);
    const NodeId id = seahash(*slug);
    insert_node(db, id, *slug, collection_of(r.collection), r);
    std::optional<SpatialMeta> spatial = topology_node_spatial(db, t, i);
    if (spatial) TopologyFiles::spatial_metas(db)[id] = *spatial;
    else TopologyFiles::spatial_metas(db).erase(id);
    loaded.push_back(id);
  }
  switch (keys) {
    case KeyCheck::Read:
      note_odd_keys(db, loaded);
      return;
    case KeyCheck::Defer:
      defer_key_check(db, loaded);
      return;
  }
}

// The id of each node index: the SeaHash of its slug, none without a
// readable slug.
std::vector<std::optional<NodeId>> ids_by_index(const Topology& t) {
  std::vector<std::optional<NodeId>> ids(t.node_count());
  for (uint64_t i = 0; i < t.node_count(); ++i)
    if (std::optional<std::string_view> slug = t.slug(i)) ids[i] = seahash(*slug);
  return ids;
}

// Sizes the edge store for the edges that will be loaded, so that filling
// it moves no list.
void reserve_edges(Database& db, const Topology& t, const std::vector<std::optional<NodeId>>& ids) {
  std::vector<uint32_t> in_degree(t.node_count(), 0);
  std::vector<uint8_t> has_out(t.node_count(), 0);
  for (uint64_t j = 0; j < t.node_count(); ++j) {
    if (!ids[j]) continue;
    std::vector<TopoEdge> out = t.neighbors(Topology::Direction::Out, j);
    has_out[j] = !out.empty();
    for (const TopoEdge& e : out)
      if (e.peer < t.node_count() && ids[e.peer]) ++in_degree[e.peer];
  }
  uint64_t ends = 0;
  for (uint64_t i = 0; i < t.node_count(); ++i) ends += has_out[i] || in_degree[i] > 0;
  AdjacencyLists& adjacency = TopologyFiles::edges(db).adjacency;
  adjacency.reserve_nodes(adjacency.node_count() + ends);
  for (uint64_t i = 0; i < t.node_count(); ++i)
    if (in_degree[i] > 0) adjacency.reserve(*ids[i], AdjDir::In, in_degree[i]);
}

Status load_edges(Database& db, const Topology& t, const EdgePairSkip& skip) {
  EdgeStore& edges = TopologyFiles::edges(db);
  const std::vector<std::optional<NodeId>> ids = ids_by_index(t);
  reserve_edges(db, t, ids);
  const std::vector<std::string>& types = t.edge_type_names();
  const std::vector<uint64_t>& type_hashes = t.edge_type_hashes();
  // A type's name is recorded at its first plain edge, as insert_edge
  // records it; the later ones find it there.
  std::vector<uint8_t> named(types.size(), 0);
  // The plain edges of one source since its last attributed one: they go
  // onto the lists as one run, in file order.
  std::vector<AdjEntry> run;
  for (uint64_t j = 0; j < t.node_count(); ++j) {
    if (!ids[j]) continue;
    std::vector<TopoEdge> out = t.neighbors(Topology::Direction::Out, j);
    if (out.empty()) continue;
    const NodeId from = *ids[j];
    edges.adjacency.reserve(from, AdjDir::Out, out.size());
    run.clear();
    for (const TopoEdge& e : out) {
      if (e.peer >= t.node_count() || !ids[e.peer] || e.type_id >= types.size()) continue;
      const uint64_t type_hash = type_hashes[e.type_id];
      if (skip && skip(from, type_hash)) continue;
      if (e.attribute != kTopoNoAttributes) {
        edges.adjacency.append_run(from, run);
        run.clear();
        // check_attributes found every text to be JSON.
        QD_TRY(db.apply_link_meta(*t.slug(j), *t.slug(e.peer), types[e.type_id], *t.attribute_text(e.attribute)));
        continue;
      }
      if (!named[e.type_id]) {
        std::string& name = edges.type_names[type_hash];
        if (name != types[e.type_id]) name.assign(types[e.type_id]);
        named[e.type_id] = 1;
      }
      run.push_back(AdjEntry{*ids[e.peer], type_hash, NO_META});
    }
    edges.adjacency.append_run(from, run);
  }
  return {};
}

}  // namespace

Status load_topology(Database& db, TopologyImages images, KeyCheck keys) {
  QD_ASSIGN_OR_RETURN(Topology t, Topology::open(std::move(images)));
  return load_topology(db, t, keys);
}

Status load_topology(Database& db, const Topology& t, KeyCheck keys, const EdgePairSkip& skip,
                     std::span<const uint32_t> slots) {
  QD_TRY(t.check_blocks());
  QD_TRY(check_attributes(t));
  load_nodes(db, t, keys, slots);
  return load_edges(db, t, skip);
}

}  // namespace quendal
