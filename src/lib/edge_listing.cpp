// Edge rows and graph catalogue. Collections are compared by their index
// in the collection table, which stands for their hash.
#include "lib/edge_listing.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <unordered_set>

#include "common/hash.h"
#include "storage/collections.h"
#include "storage/topology/topology.h"

namespace quendal {
namespace {

// The node index of an id in a paged handle's files that no in-memory
// record overrides; none on other handles.
std::optional<uint64_t> file_node(const Database& db, NodeId id) {
  const Topology* files = db.deferred_topology();
  if (!files || db.view().nodes().find(id) || !db.contains_node(id)) return std::nullopt;
  return files->find_node(id);
}

// The slug of a stored node of either layer; none for an id no layer
// stores. A node of the files removed through the handle is no stored node
// even though an edge linked to it after the removal still names it.
std::optional<std::string> slug_of(const Database& db, NodeId id) {
  if (const NodeData* n = db.view().nodes().find(id)) return std::string(db.slug_of(*n));
  std::optional<uint64_t> i = file_node(db, id);
  if (!i) return std::nullopt;
  if (std::optional<std::string_view> slug = db.deferred_topology()->slug(*i)) return std::string(*slug);
  return std::nullopt;
}

// The collection hash of a stored node of either layer; none for a node
// without one, or no node.
std::optional<uint64_t> collection_hash(const Database& db, NodeId id) {
  if (const NodeData* n = db.view().nodes().find(id)) return db.collection_hash_of(*n);
  std::optional<uint64_t> i = file_node(db, id);
  if (!i) return std::nullopt;
  return db.filed_collection_hash(db.deferred_topology()->node_record(*i)->collection);
}

// The recorded name of a collection of either layer.
std::string collection_name_of(const Database& db, uint64_t hash) {
  if (std::optional<std::string_view> name = db.collection_name(hash)) return std::string(*name);
  if (const Topology* files = db.deferred_topology())
    if (std::optional<uint32_t> c = files->collection_index(hash)) return std::string(*files->collection_name(*c));
  return {};
}

EdgeRow make_row(const Database& db, const AdjEntry& e, std::optional<std::string> from,
                 std::optional<std::string> to) {
  EdgeRow row{std::move(from), std::move(to), std::nullopt, db.edge_attributes(e)};
  if (const std::string* name = db.view().edges().type_name(e.type_hash)) row.edge_type = *name;
  return row;
}

// Calls f(id, collection hash) for every stored node of a paged handle's
// files that no in-memory record overrides and that has a collection.
template <typename F>
void for_each_file_source(const Database& db, F&& f) {
  const Topology* files = db.deferred_topology();
  if (!files) return;
  // The hash of each collection index, worked out once.
  std::vector<uint64_t> hashes;
  for (size_t c = 0; c < files->collection_names().size(); ++c)
    hashes.push_back(db.filed_collection_hash(static_cast<int32_t>(c)).value_or(0));
  for (uint64_t i = 0; i < files->node_count(); ++i) {
    const int32_t c = files->node_record(i)->collection;
    if (c < 0 || static_cast<size_t>(c) >= hashes.size() || hashes[c] == 0) continue;
    std::optional<uint64_t> id = files->node_id(i);
    if (!id || db.view().nodes().find(*id) || !db.contains_node(*id)) continue;
    f(*id, hashes[c]);
  }
}

// Calls f(id) for every member of a collection in a paged handle's files
// that no in-memory record overrides.
template <typename F>
void for_each_file_member(const Database& db, uint64_t collection_hash, F&& f) {
  if (!db.deferred_topology()) return;
  // The merged list, since the files list a renamed collection's members
  // under its old name.
  std::optional<std::vector<NodeId>> members = db.collection_members(collection_hash);
  if (!members) return;
  for (NodeId id : *members)
    if (!db.view().nodes().find(id)) f(id);
}

// Calls f(source collection hash, entry, type name) for every edge whose
// source is a stored node with a collection and whose type has a recorded
// name, over both layers of a paged handle.
template <typename F>
void for_each_named_edge_of_both(const Database& db, F&& f) {
  auto visit = [&](NodeId id, uint64_t from_hash) {
    AdjView out = db.out_edges(id);
    if (!out) return;
    for (const AdjEntry& e : *out)
      if (const std::string* type = db.view().edges().type_name(e.type_hash)) f(from_hash, e, *type);
  };
  for_each_file_source(db, visit);
  for (const NodeData& n : db.view().nodes().records())
    if (std::optional<uint64_t> h = db.collection_hash_of(n)) visit(n.id, *h);
}

}  // namespace

std::vector<EdgeRow> list_edges_from(const Database& db, std::string_view key) {
  std::vector<EdgeRow> rows;
  if (AdjView out = db.out_edges(seahash(key))) {
    rows.reserve(out->size());
    for (const AdjEntry& e : *out) rows.push_back(make_row(db, e, std::string(key), slug_of(db, e.peer)));
  }
  return rows;
}

std::vector<EdgeRow> list_edges_to(const Database& db, std::string_view key) {
  std::vector<EdgeRow> rows;
  if (AdjView in = db.in_edges(seahash(key))) {
    rows.reserve(in->size());
    for (const AdjEntry& e : *in) rows.push_back(make_row(db, e, slug_of(db, e.peer), std::string(key)));
  }
  return rows;
}

std::vector<EdgeRow> list_edges_between(const Database& db, std::string_view from_collection,
                                        std::string_view to_collection) {
  std::vector<EdgeRow> rows;
  const uint64_t from_hash = seahash(from_collection), to_hash = seahash(to_collection);
  auto visit = [&](NodeId id, std::string_view slug) {
    AdjView out = db.out_edges(id);
    if (!out) return;
    for (const AdjEntry& e : *out) {
      if (collection_hash(db, e.peer) != to_hash) continue;
      rows.push_back(make_row(db, e, std::string(slug), slug_of(db, e.peer)));
    }
  };
  for_each_file_member(db, from_hash, [&](NodeId id) {
    if (std::optional<std::string> slug = slug_of(db, id)) visit(id, *slug);
  });
  const uint32_t from_c = db.view().collections().find(from_hash);
  if (from_c == kNoCollection) return rows;
  for (const NodeData& n : db.view().nodes().records())
    if (n.collection == from_c) visit(n.id, db.slug_of(n));
  return rows;
}

std::vector<std::array<std::string, 3>> edge_schema(const Database& db) {
  // Distinct shapes by (collection hash, type hash, collection hash) first;
  // names are looked up once per shape.
  std::set<std::tuple<uint64_t, uint64_t, uint64_t>> shapes;
  for_each_named_edge_of_both(db, [&](uint64_t from_hash, const AdjEntry& e, const std::string&) {
    if (std::optional<uint64_t> to_hash = collection_hash(db, e.peer)) shapes.emplace(from_hash, e.type_hash, *to_hash);
  });
  std::vector<std::array<std::string, 3>> out;
  out.reserve(shapes.size());
  for (const auto& [from_hash, type_hash, to_hash] : shapes) {
    out.push_back({collection_name_of(db, from_hash), *db.view().edges().type_name(type_hash), collection_name_of(db, to_hash)});
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> edge_types_from_collection(const Database& db, std::string_view collection) {
  std::vector<std::string> out;
  const uint64_t hash = seahash(collection);
  std::unordered_set<uint64_t> seen;
  for_each_named_edge_of_both(db, [&](uint64_t from_hash, const AdjEntry& e, const std::string& name) {
    if (from_hash == hash && seen.insert(e.type_hash).second) out.push_back(name);
  });
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> collection_names(const Database& db) {
  // A collection with a live member is exactly a collection some stored
  // node names.
  std::vector<std::string> out;
  for (uint32_t i = 1; i < db.view().collections().count(); ++i) {
    if (db.member_count(i) > 0) out.push_back(db.view().collections().at(i).name);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace quendal
