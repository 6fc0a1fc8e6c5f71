// The edge overlay of a paged handle (see deferred_topology.h): the merged
// adjacency lists, the take-over of one (source, type) pair before a write
// that must see its edges in memory, the attributes of the files' entries
// and the edge count over both layers.
//
// The files are never copied wholesale: a take-over copies the edges of
// one pair, so a write costs the edges of its own source and type.
#include <utility>
#include <vector>

#include "common/hash.h"
#include "common/json_reader.h"
#include "lib/database.h"
#include "persist/deferred_topology.h"
#include "storage/payload_store.h"
#include "storage/topology/topology.h"

namespace quendal {
namespace {

// The meta id of a files' entry: its attribute index with the paged bit,
// or NO_META. A paged open keeps attribute indexes below 2^31 - 1, so the
// two never meet.
uint32_t paged_meta(uint32_t attribute) {
  return attribute == kTopoNoAttributes ? NO_META : (attribute | PAGED_META_BIT);
}

// One edge of a pair being taken over, read from the files.
struct FileEdge {
  NodeId to;
  std::optional<json::Value> attributes;  // none for a plain edge
};

}  // namespace

void Database::register_topology_types() {
  const Topology& t = deferred_->topology;
  for (size_t k = 0; k < t.edge_type_names().size(); ++k)
    edges.type_names[t.edge_type_hashes()[k]] = t.edge_type_names()[k];
}

AdjView Database::merged_edges(NodeId node, bool incoming) const {
  const EdgeStore::AdjList* memory = incoming ? edges.in_list(node) : edges.out_list(node);
  const DeferredTopology& files = *deferred_;
  const Topology& t = files.topology;
  std::optional<uint64_t> i = t.find_node(node);
  if (!i) return AdjView(memory);
  TopoCursor cursor = t.adjacency(incoming ? Topology::Direction::In : Topology::Direction::Out, *i);
  if (cursor.entries.empty()) return AdjView(memory);
  AdjView::List merged;
  merged.reserve(cursor.entries.size() + (memory ? memory->size() : 0));
  while (std::optional<TopoAdjacent> e = t.adjacency_next(cursor)) {
    const NodeId source = incoming ? e->peer_id : node;
    if (files.is_taken(source, e->type_hash)) continue;
    merged.push_back({e->peer_id, e->type_hash, paged_meta(e->attribute)});
  }
  // Once every entry of the files is taken over, memory holds the list.
  if (merged.empty() && memory) return AdjView(memory);
  if (memory) merged.insert(merged.end(), memory->begin(), memory->end());
  return AdjView(std::move(merged));
}

std::optional<json::Object> Database::paged_edge_attributes(uint32_t attribute) const {
  return deferred_->topology.edge_attributes(attribute);
}

bool Database::topology_edges_taken(NodeId from, uint64_t type_hash) const {
  return deferred_ && deferred_->is_taken(from, type_hash);
}

Status Database::take_topology_edges(NodeId from, uint64_t type_hash) {
  if (!deferred_ || deferred_->is_taken(from, type_hash)) return {};
  const Topology& t = deferred_->topology;
  std::optional<uint64_t> i = t.find_node(from);
  if (!i) return {};
  // Everything is read and checked before the store changes.
  std::vector<FileEdge> copies;
  uint64_t attributed = 0;
  TopoCursor cursor = t.adjacency(Topology::Direction::Out, *i);
  while (std::optional<TopoAdjacent> e = t.adjacency_next(cursor)) {
    if (e->type_hash != type_hash) continue;
    FileEdge copy{e->peer_id, std::nullopt};
    if (e->attribute != kTopoNoAttributes) {
      std::optional<std::string_view> text = t.attribute_text(e->attribute);
      // Read as a load reads it (topology_files.cpp).
      Result<json::Value> value =
          text && valid_utf8(*text) ? json::parse(*text, kDocumentMaxDepth) : Result<json::Value>(make_error(""));
      if (!value.ok()) return make_error("topology: edgemeta.bin is damaged");
      copy.attributes = std::move(*value);
      ++attributed;
    }
    copies.push_back(std::move(copy));
  }
  if (copies.empty()) return {};
  if (edges.bags.size() + attributed > edges.meta_id_limit)
    return make_error("too many edges with attributes (limit " + std::to_string(edges.meta_id_limit) + ")");
  // The files' name of the type is registered already (invariant (4)).
  const std::string name = *edges.type_name(type_hash);
  for (const FileEdge& copy : copies) {
    if (copy.attributes) apply_link_meta_value(from, copy.to, type_hash, name, *copy.attributes);
    else edges.insert_edge(from, copy.to, type_hash, name);
  }
  deferred_->taken.insert({from, type_hash});
  if (deferred_->file_edges) *deferred_->file_edges -= copies.size();
  return {};
}

Status Database::take_topology_edges_of(NodeId node) {
  if (!deferred_) return {};
  const Topology& t = deferred_->topology;
  std::optional<uint64_t> i = t.find_node(node);
  if (!i) return {};
  std::vector<std::pair<NodeId, uint64_t>> pairs;
  for (Topology::Direction d : {Topology::Direction::Out, Topology::Direction::In}) {
    TopoCursor cursor = t.adjacency(d, *i);
    while (std::optional<TopoAdjacent> e = t.adjacency_next(cursor))
      pairs.emplace_back(d == Topology::Direction::Out ? node : e->peer_id, e->type_hash);
  }
  for (const auto& [from, type_hash] : pairs) QD_TRY(take_topology_edges(from, type_hash));
  return {};
}

uint64_t Database::paged_edge_count() const {
  const DeferredTopology& files = *deferred_;
  if (!files.file_edges) {
    const Topology& t = files.topology;
    uint64_t n = 0;
    for (uint64_t j = 0; j < t.node_count(); ++j) {
      std::optional<uint64_t> from = t.node_id(j);
      if (!from) continue;
      TopoCursor cursor = t.adjacency(Topology::Direction::Out, j);
      while (std::optional<TopoAdjacent> e = t.adjacency_next(cursor)) n += !files.is_taken(*from, e->type_hash);
    }
    files.file_edges = n;
  }
  return *files.file_edges + edges.edge_count();
}

}  // namespace quendal
