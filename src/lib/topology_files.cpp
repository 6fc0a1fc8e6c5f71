// The topology files of a Database (see topology_files.h).
#include "lib/topology_files.h"

#include <algorithm>
#include <cstdio>

#include "common/hash.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "geo/geojson.h"
#include "lib/database.h"
#include "lib/slug_key.h"
#include "storage/payload_bulk.h"
#include "storage/payload_fields.h"

namespace quendal {
namespace {

// The six numbers go by position: centroid latitude and longitude, then the box's minimum and
// maximum corners, latitude first in each pair. from_topo reads the same positions back, so the
// two functions must change together.
TopoSpatial to_topo(const SpatialMeta& m) {
  return {m.centroid_lat, m.centroid_lon, m.bbox_min_lat, m.bbox_min_lon, m.bbox_max_lat, m.bbox_max_lon};
}

SpatialMeta from_topo(const TopoSpatial& s) { return {s[0], s[1], s[2], s[3], s[4], s[5]}; }

// Sixteen digits padded with zeros and the closing null fill the 17 bytes exactly: 255 gives
// "00000000000000ff".
std::string hex16(uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace

// Nodes go in before edges, because the edge loop walks the writer's own node positions and asks
// the writer which peers it knows. The first edge the writer refuses ends the call with its error.
Result<TopologyWriter> topology_writer_of(const Database& db) {
  std::vector<TopoNodeRow> rows;
  rows.reserve(db.nodes.size());
  for (const NodeData& n : db.nodes.records())
    rows.push_back({n.id, n.slug(), db.collection_of(n), n.payload_offset, n.payload_len});
  std::vector<std::pair<uint64_t, TopoSpatial>> spatial;
  spatial.reserve(db.spatial_metas.size());
  for (const auto& [id, meta] : db.spatial_metas) spatial.emplace_back(id, to_topo(meta));
  // The rows are moved away here; from now on a position i means the writer's order, which need
  // not be that of the records.
  QD_ASSIGN_OR_RETURN(TopologyWriter w, TopologyWriter::make(std::move(rows), spatial));

  std::string attributes;
  std::string hex_name;
  for (size_t i = 0; i < w.node_count(); ++i) {
    const NodeId from = w.node_id(i);
    const EdgeStore::AdjList* out = db.out_edges(from);
    if (!out) continue;
    for (const AdjEntry& e : *out) {
      // An edge to a peer that is not a node has no place in these files; edges_outside_topology
      // collects it instead.
      if (!w.has_node(e.peer)) continue;
      std::string_view type;
      if (const std::string* name = db.edges.type_name(e.type_hash)) {
        type = *name;
      } else {
        // A type hash with no known name is written as its hex digits. The string is declared
        // outside the loops so that the view in `type` still points at live text when add_edge
        // reads it.
        hex_name = hex16(e.type_hash);
        type = hex_name;
      }
      // The buffer is shared by all edges; without the clear, an edge that has no attributes would
      // be written with those of the edge before it.
      attributes.clear();
      if (std::optional<json::Object> object = db.edge_attributes(e))
        json::write(json::Value(std::move(*object)), attributes);
      QD_TRY(w.add_edge(from, e.peer, type, attributes));
    }
  }
  return w;
}

// The counterpart of the writer's edge walk: it returns the edges with at least one end that is
// not a node. Only the forward lists are read, and each result carries its source because an entry
// names only the peer.
std::vector<OutsideEdge> edges_outside_topology(const Database& db) {
  std::vector<OutsideEdge> out;
  db.edges.forward.for_each([&](uint64_t from, const EdgeStore::AdjList& list) {
    // Looked up once per list: when the source is no node, its whole list is taken without looking
    // at the peers.
    const bool source = db.nodes.find(from) != nullptr;
    for (const AdjEntry& e : list)
      if (!source || !db.nodes.find(e.peer)) out.push_back({from, e});
  });
  return out;
}

namespace {

// Whether every attributed entry of adj_fwd.bin names a text of
// edgemeta.bin that is a JSON object; checked before anything changes.
Status check_attributes(const Topology& t) {
  for (uint64_t j = 0; j < t.node_count(); ++j) {
    for (const TopoEdge& e : t.neighbors(Topology::Direction::Out, j)) {
      if (e.attribute == kTopoNoAttributes) continue;
      std::optional<std::string_view> text = t.attribute_text(e.attribute);
      // A missing text, invalid UTF-8 and a parse failure all end as the same damaged-file result,
      // so the empty error message made here is never reported.
      Result<json::Value> value =
          text && valid_utf8(*text) ? json::parse(*text, kDocumentMaxDepth) : Result<json::Value>(make_error(""));
      if (!value.ok() || !value->is_object()) return topo_damaged(TopoFile::EdgeMeta);
    }
  }
  return {};
}

// The summary of a node's geometry, read from its payload.
std::optional<SpatialMeta> spatial_from_payload(const Database& db, const TopoNodeRecord& r) {
  std::optional<std::string> text = db.payloads.read_json_text(r.payload_offset, r.payload_len);
  if (!text) return std::nullopt;
  Result<json::Value> value = json::parse(*text, kDocumentMaxDepth);
  if (!value.ok()) return std::nullopt;
  return spatial_meta_of_payload(*value);
}

// Files a node under id with the record's location and collection,
// replacing a node of that id.
void insert_node(Database& db, NodeId id, std::string_view slug, std::string_view collection,
                 const TopoNodeRecord& r) {
  // take removes the old node but hands back its record, whose collection and position are needed
  // to withdraw the membership. Without that the collection would go on listing the id at its old
  // position.
  NodeData old;
  if (db.nodes.take(id, old) && old.collection != kNoCollection) {
    db.collections.at(old.collection).odd_keys.erase(id);
    // When leave returns true the collection is compacted now, before the new node is inserted and
    // joins, so the position join returns below is taken after the compaction.
    if (db.collections.leave(old.collection, old.member_pos)) db.collections.compact(old.collection, db.nodes);
  }
  NodeData& node = db.nodes.insert(id, slug);
  node.payload_offset = r.payload_offset;
  node.payload_len = r.payload_len;
  if (collection.empty()) return;
  const uint32_t c = db.collections.intern(seahash(collection), collection);
  node.collection = c;
  node.member_pos = db.collections.join(c, id);
}

// Marks the members whose slug is not "collection/_key": by the slug alone
// when it lacks the collection prefix, else by the stored `_key`, read in
// bulk for the nodes that need it.
void note_odd_keys(Database& db, const std::vector<NodeId>& loaded) {
  std::vector<NodeId> to_read;
  for (NodeId id : loaded) {
    const NodeData* n = db.nodes.find(id);
    if (!n || n->collection == kNoCollection) continue;
    std::string_view c = db.collection_of(*n);
    std::string_view slug = n->slug();
    // The strict size test keeps slug[c.size()] inside the text. In collection "users", "users/7"
    // goes on to the payload check, while "users" and "users7" are marked at once.
    if (slug.size() > c.size() && slug.starts_with(c) && slug[c.size()] == '/') to_read.push_back(id);
    else db.collections.at(n->collection).odd_keys.insert(id);
  }
  // Limits how many payload texts are held at a time: 100000 nodes are read as 65536 and then
  // 34464.
  constexpr size_t kBatch = 65536;
  for (size_t start = 0; start < to_read.size(); start += kBatch) {
    std::span<const NodeId> ids = std::span(to_read).subspan(start, std::min(kBatch, to_read.size() - start));
    std::unordered_map<NodeId, std::string> payloads = fetch_payloads_bulk(db, ids);
    for (NodeId id : ids) {
      const NodeData* n = db.nodes.find(id);
      auto p = payloads.find(id);
      std::optional<json::Value> key =
          p == payloads.end() ? std::nullopt : payload_field_value(db, p->second, "_key");
      // Only slugs that passed the prefix test get here, so the cut stays in range: "users/7" in
      // "users" leaves "7". A payload that was not fetched, a missing `_key` or one that is not a
      // string, such as the number 7, also marks the node.
      std::string_view expected = n->slug().substr(db.collection_of(*n).size() + 1);
      if (!key || !key->is_string() || key->as_string() != expected)
        db.collections.at(n->collection).odd_keys.insert(id);
    }
  }
}

void load_nodes(Database& db, const Topology& t) {
  std::vector<NodeId> loaded;
  loaded.reserve(t.node_count());
  for (uint64_t i = 0; i < t.node_count(); ++i) {
    std::optional<std::string_view> slug = t.slug(i);
    // A position without a slug is passed over; load_edges does the same, so its edges go with it.
    if (!slug) continue;
    const TopoNodeRecord r = *t.node_record(i);
    const NodeId id = seahash(*slug);
    insert_node(db, id, *slug, t.collection_name(r.collection).value_or(""), r);
    std::optional<SpatialMeta> spatial;
    // Without the spatial file each summary is worked out from the payload. With it, a node that
    // has no entry simply has no geometry and its payload is not read for one.
    if (!t.has_spatial_file()) spatial = spatial_from_payload(db, r);
    else if (std::optional<TopoSpatial> s = t.node_spatial(i)) spatial = from_topo(*s);
    // The id may replace a node already in memory, so a node without geometry must also drop the
    // summary left by its predecessor.
    if (spatial) db.spatial_metas[id] = *spatial;
    else db.spatial_metas.erase(id);
    loaded.push_back(id);
  }
  // Runs after the loop so that payloads are read in batches, and after insert_node has erased the
  // marks of replaced nodes.
  note_odd_keys(db, loaded);
}

Status load_edges(Database& db, const Topology& t) {
  const std::vector<std::string>& types = t.edge_type_names();
  for (uint64_t j = 0; j < t.node_count(); ++j) {
    std::optional<std::string_view> source = t.slug(j);
    if (!source) continue;
    for (const TopoEdge& e : t.neighbors(Topology::Direction::Out, j)) {
      std::optional<std::string_view> peer = t.slug(e.peer);
      // Such an edge is dropped without failing the load; with three type names, ids 0 to 2 are
      // accepted and 3 is skipped.
      if (!peer || e.type_id >= types.size()) continue;
      const std::string& type = types[e.type_id];
      if (e.attribute != kTopoNoAttributes) {
        // check_attributes found every text to be an object.
        QD_TRY(db.apply_link_meta(*source, *peer, type, *t.attribute_text(e.attribute)));
      } else {
        db.edges.insert_edge(seahash(*source), seahash(*peer), t.edge_type_hashes()[e.type_id], type);
      }
    }
  }
  return {};
}

}  // namespace

// The checks come before load_nodes, so a failure in any of them leaves the database unchanged; an
// error from load_edges comes after nodes were filed. The payload store must be readable
// beforehand, since geometry and `_key` may be read from it.
Status load_topology(Database& db, TopologyImages images) {
  QD_ASSIGN_OR_RETURN(Topology t, Topology::open(std::move(images)));
  QD_TRY(t.check_blocks());
  QD_TRY(check_attributes(t));
  load_nodes(db, t);
  return load_edges(db, t);
}

}  // namespace quendal
