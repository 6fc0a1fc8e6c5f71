// Read-only views of the edges and collections of a Database, as the
// edge listing and catalogue methods of the binding return them: edge rows
// with slugs, type names and attributes, the distinct (collection, type,
// collection) shapes of the graph, and the collection names. They read
// the in-memory maps and keep no cache; the edges of one node also come
// from a paged handle's deferred topology (persist/deferred_topology.h).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "lib/database.h"

namespace quendal {

// One listed edge; each field is absent when it cannot be named (an
// endpoint that is not a stored node, a type without a recorded name, an
// edge without attributes).
struct EdgeRow {
  std::optional<std::string> from_slug;
  std::optional<std::string> to_slug;
  std::optional<std::string> edge_type;
  std::optional<json::Object> attributes;
};

// The edges leaving `key`, in adjacency order; the source slug is `key`.
std::vector<EdgeRow> list_edges_from(const Database& db, std::string_view key);
// The edges entering `key`, in adjacency order; the target slug is `key`.
std::vector<EdgeRow> list_edges_to(const Database& db, std::string_view key);
// The edges from nodes of one collection to nodes of another.
std::vector<EdgeRow> list_edges_between(const Database& db, std::string_view from_collection,
                                        std::string_view to_collection);

// Calls f(node, entry, type name) for every edge that leaves a stored node
// with a collection and whose type has a recorded name: the walk that the
// edge shapes and SHOW EDGES count over. The peer is not looked at.
template <typename F>
void for_each_named_edge(const Database& db, F&& f) {
  for (const NodeData& n : db.view().nodes().records()) {
    if (n.collection == kNoCollection) continue;
    AdjView out = db.out_edges(n.id);
    if (!out) continue;
    for (const AdjEntry& e : *out) {
      if (const std::string* type = db.view().edges().type_name(e.type_hash)) f(n, e, *type);
    }
  }
}

// Distinct (source collection, type name, target collection) triples over
// edges between stored nodes that both have a collection, sorted.
std::vector<std::array<std::string, 3>> edge_schema(const Database& db);
// Distinct type names of the edges leaving a collection's nodes, sorted.
std::vector<std::string> edge_types_from_collection(const Database& db, std::string_view collection);
// The collection names of the stored nodes, sorted, each once.
std::vector<std::string> collection_names(const Database& db);

}  // namespace quendal
