// Edge rows and graph catalogue. Collections are compared by their index
// in the collection table, which stands for their hash.
#include "lib/edge_listing.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <unordered_set>

#include "common/hash.h"
#include "storage/topology/topology.h"

namespace quendal {
namespace {

std::optional<std::string> slug_of(const Database& db, NodeId id) {
  const NodeData* n = db.nodes.find(id);
  if (!n) return std::nullopt;
  return std::string(n->slug());
}

EdgeRow make_row(const Database& db, const AdjEntry& e, std::optional<std::string> from,
                 std::optional<std::string> to) {
  EdgeRow row{std::move(from), std::move(to), std::nullopt, db.edge_attributes(e)};
  if (const std::string* name = db.edges.type_name(e.type_hash)) row.edge_type = *name;
  return row;
}

std::optional<std::string> topology_slug(const Topology& files, uint64_t id) {
  std::optional<uint64_t> i = files.find_node(id);
  if (!i) return std::nullopt;
  std::optional<std::string_view> slug = files.slug(*i);
  if (!slug) return std::nullopt;
  return std::string(*slug);
}

std::optional<std::string> topology_type_name(const Topology& files, uint64_t type_hash) {
  const std::vector<uint64_t>& hashes = files.edge_type_hashes();
  for (size_t k = 0; k < hashes.size(); ++k)
    if (hashes[k] == type_hash) return files.edge_type_names()[k];
  return std::nullopt;
}

// The rows of a deferred topology's edges of `key` in one direction, as a
// load of the files would list them; `key` is the listed end.
void add_topology_rows(const Topology& files, std::string_view key, Topology::Direction direction,
                       std::vector<EdgeRow>& rows) {
  std::optional<uint64_t> i = files.find_node(seahash(key));
  if (!i) return;
  TopoCursor cursor = files.adjacency(direction, *i);
  while (std::optional<TopoAdjacent> e = files.adjacency_next(cursor)) {
    std::optional<std::string> peer = topology_slug(files, e->peer_id);
    EdgeRow row{std::string(key), std::move(peer), topology_type_name(files, e->type_hash), std::nullopt};
    if (direction == Topology::Direction::In) std::swap(row.from_slug, row.to_slug);
    if (e->attribute != kTopoNoAttributes) row.attributes = files.edge_attributes(e->attribute);
    rows.push_back(std::move(row));
  }
}

}  // namespace

std::vector<EdgeRow> list_edges_from(const Database& db, std::string_view key) {
  std::vector<EdgeRow> rows;
  if (const EdgeStore::AdjList* out = db.out_edges(seahash(key))) {
    rows.reserve(out->size());
    for (const AdjEntry& e : *out) rows.push_back(make_row(db, e, std::string(key), slug_of(db, e.peer)));
  }
  if (const Topology* files = db.deferred_topology()) add_topology_rows(*files, key, Topology::Direction::Out, rows);
  return rows;
}

std::vector<EdgeRow> list_edges_to(const Database& db, std::string_view key) {
  std::vector<EdgeRow> rows;
  if (const EdgeStore::AdjList* in = db.in_edges(seahash(key))) {
    rows.reserve(in->size());
    for (const AdjEntry& e : *in) rows.push_back(make_row(db, e, slug_of(db, e.peer), std::string(key)));
  }
  if (const Topology* files = db.deferred_topology()) add_topology_rows(*files, key, Topology::Direction::In, rows);
  return rows;
}

std::vector<EdgeRow> list_edges_between(const Database& db, std::string_view from_collection,
                                        std::string_view to_collection) {
  std::vector<EdgeRow> rows;
  const uint32_t from_c = db.collections.find(seahash(from_collection));
  const uint32_t to_c = db.collections.find(seahash(to_collection));
  if (from_c == kNoCollection || to_c == kNoCollection) return rows;
  for (const NodeData& n : db.nodes.records()) {
    if (n.collection != from_c) continue;
    const EdgeStore::AdjList* out = db.out_edges(n.id);
    if (!out) continue;
    for (const AdjEntry& e : *out) {
      const NodeData* target = db.nodes.find(e.peer);
      if (!target || target->collection != to_c) continue;
      rows.push_back(make_row(db, e, std::string(n.slug()), std::string(target->slug())));
    }
  }
  return rows;
}

std::vector<std::array<std::string, 3>> edge_schema(const Database& db) {
  // Distinct shapes by (collection index, type hash, collection index)
  // first; names are looked up once per shape.
  std::set<std::tuple<uint32_t, uint64_t, uint32_t>> shapes;
  for_each_named_edge(db, [&](const NodeData& n, const AdjEntry& e, const std::string&) {
    const NodeData* target = db.nodes.find(e.peer);
    if (target && target->collection != kNoCollection) shapes.emplace(n.collection, e.type_hash, target->collection);
  });
  std::vector<std::array<std::string, 3>> out;
  out.reserve(shapes.size());
  for (const auto& [from_c, type_hash, to_c] : shapes) {
    out.push_back({db.collections.at(from_c).name, *db.edges.type_name(type_hash),
                   db.collections.at(to_c).name});
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> edge_types_from_collection(const Database& db, std::string_view collection) {
  std::vector<std::string> out;
  const uint32_t c = db.collections.find(seahash(collection));
  if (c == kNoCollection) return out;
  std::unordered_set<uint64_t> seen;
  for_each_named_edge(db, [&](const NodeData& n, const AdjEntry& e, const std::string& name) {
    if (n.collection == c && seen.insert(e.type_hash).second) out.push_back(name);
  });
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> collection_names(const Database& db) {
  // A collection with a live member is exactly a collection some stored
  // node names.
  std::vector<std::string> out;
  for (uint32_t i = 1; i < db.collections.count(); ++i) {
    if (db.member_count(i) > 0) out.push_back(db.collections.at(i).name);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace quendal
