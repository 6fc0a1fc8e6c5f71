// Database::build_snapshot_image and the graph records a checkpoint puts
// beside it. The image holds what the other checkpoint files do not:
// schemas, vectors of stored nodes, HNSW graphs and the ordered field
// indexes. Records come in a fixed order (by name, by id, by key), so that
// the same state gives the same bytes.
#include <algorithm>

#include "lib/database.h"
#include "persist/checkpoint.h"
#include "persist/restore.h"
#include "schema/schema_map.h"
#include "storage/collections.h"
#include "storage/index/btree_indexes.h"
#include "storage/index/ordered_index.h"
#include "storage/payload_store.h"
#include "vector/vector_store.h"

namespace quendal {
namespace {

// None when the slug of an end is not known.
std::optional<SnapEdge> edge_record(const Database& db, NodeId from, const AdjEntry& e) {
  std::optional<std::string> from_slug = db.end_slug(from), to_slug = db.end_slug(e.peer);
  if (!from_slug || !to_slug) return std::nullopt;
  SnapEdge edge;
  edge.from = std::move(*from_slug);
  edge.to = std::move(*to_slug);
  const std::string* type = db.view().edges().type_name(e.type_hash);
  edge.edge_type = type ? *type : std::string();
  if (e.meta_id != NO_META) {
    if (std::optional<json::Object> attrs = db.edge_attributes(e)) edge.meta = json::Value(std::move(*attrs));
    else if (const json::Value* bag = db.view().edges().meta_bag(e.meta_id)) edge.meta = *bag;
  }
  return edge;
}

// Every source id with an adjacency list, ascending.
std::vector<NodeId> edge_sources(const Database& db) {
  std::vector<NodeId> out;
  db.view().edges().for_each_out([&](uint64_t id, const EdgeStore::AdjList& list) {
    if (!list.empty()) out.push_back(id);
  });
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

Snapshot Database::build_snapshot_image() const {
  Snapshot s;
  const bool on_disk = payloads.file() != nullptr;
  s.is_disk_backed = on_disk;
  s.topology_in_files = on_disk;
  s.schemas.emplace();
  for (const auto& [name, schema] : schemas) s.schemas->push_back(schema);
  std::vector<SnapVector> vectors_out;
  for (const auto& [field, store] : vectors) {
    std::vector<std::pair<NodeId, std::span<const float>>> items;
    store.for_each([&](uint64_t id, std::span<const float> data) { items.emplace_back(id, data); });
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // A key that is no node is named by the text put_vector recorded, so
    // that no stored vector is lost at a checkpoint.
    for (const auto& [id, data] : items) {
      std::vector<float> values(data.begin(), data.end());
      if (NodeRef n = resolve_node(id)) vectors_out.push_back(SnapVector{std::string(slug_of(n)), field, std::move(values)});
      else if (const std::string* key = vector_keys.find(id)) vectors_out.push_back(SnapVector{*key, field, std::move(values)});
    }
  }
  if (!vectors_out.empty()) s.vectors = std::move(vectors_out);
  if (!hnsw_graphs.empty()) {
    s.hnsw_indexes.emplace();
    for (const auto& [field, graph] : hnsw_graphs) {
      SnapHnsw h;
      h.field = field;
      h.version = 1;
      if (auto p = hnsw_params.find(field); p != hnsw_params.end()) {
        h.m = p->second.m;
        h.ef_construction = p->second.ef_construction;
      }
      if (auto m = hnsw_metrics.find(field); m != hnsw_metrics.end()) h.metric = m->second;
      h.graph = hnsw_graph_to_snapshot(graph);
      s.hnsw_indexes->push_back(std::move(h));
    }
  }
  if (on_disk && !btree_indexes.empty()) {
    std::vector<SnapBtree> records;
    btree_indexes.for_each([&](uint64_t hash, std::string_view field, const OrderedIndex& index) {
      SnapBtree b{hash, std::string(field), {}};
      for (IndexEntry& e : index.scan(false)) b.entries.push_back(SnapBtreeEntry{std::move(e.key), std::move(e.ids)});
      records.push_back(std::move(b));
    });
    std::sort(records.begin(), records.end(), [](const SnapBtree& a, const SnapBtree& b) {
      return a.collection_hash != b.collection_hash ? a.collection_hash < b.collection_hash : a.field < b.field;
    });
    s.btree_indexes = std::move(records);
  }
  return s;
}

void add_graph_records(const Database& db, Snapshot& image) {
  image.topology_in_files = false;
  for (uint32_t c = 1; c < db.view().collections().count(); ++c) {
    for (NodeId id : db.view().collections().at(c).live_members()) {
      const NodeData* n = db.view().nodes().find(id);
      if (!n) continue;
      SnapNode node;
      node.slug = std::string(db.slug_of(*n));
      node.payload_offset = n->payload_offset;
      node.payload_len = n->payload_len;
      node.collection = db.view().collections().at(c).name;
      if (const SpatialMeta* m = db.spatial_meta(id)) node.spatial_meta = *m;
      image.nodes.push_back(std::move(node));
    }
  }
  std::vector<const NodeData*> loose;
  for (const NodeData& n : db.view().nodes().records())
    if (n.collection == kNoCollection) loose.push_back(&n);
  std::sort(loose.begin(), loose.end(), [](const NodeData* a, const NodeData* b) { return a->id < b->id; });
  for (const NodeData* n : loose) {
    SnapNode node;
    node.slug = std::string(db.slug_of(*n));
    node.payload_offset = n->payload_offset;
    node.payload_len = n->payload_len;
    if (const SpatialMeta* m = db.spatial_meta(n->id)) node.spatial_meta = *m;
    image.nodes.push_back(std::move(node));
  }
  add_edge_records(db, image, /*dangling_only=*/false);
}

void add_edge_records(const Database& db, Snapshot& image, bool dangling_only) {
  // The store's own lists: on a paged handle the files hold no edge with
  // an end that is no node, and either layer's node counts as one.
  for (NodeId from : edge_sources(db)) {
    const bool from_is_node = db.contains_node(from);
    for (const AdjEntry& e : *db.view().edges().out_list(from)) {
      if (dangling_only && from_is_node && db.contains_node(e.peer)) continue;
      if (std::optional<SnapEdge> edge = edge_record(db, from, e)) image.edges.push_back(std::move(*edge));
    }
  }
}

}  // namespace quendal
