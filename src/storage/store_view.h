// What queries read of a database: the node lookups, collections,
// payloads, edges, field indexes, vectors and their HNSW graphs, the
// spatial grid, the table schemas and the text indexes, all read-only. The
// query layers (query/exec, query/rows) and the stores' readers here take a
// `const StoreView&` and never see the Database that owns the stores.
//
// The view holds const pointers to the in-memory stores, so the common case
// (every node and edge in memory) is answered inline with no virtual call
// per row. Two things live above this layer and are reached through
// interfaces the owner implements:
//   - the mapped files of a paged handle (FileLayer): consulted only while
//     one is set, that is, while a paged handle has files mapped; the
//     lookups then merge the files with the in-memory overlay;
//   - the text indexes (bm25_index, gin_index, ...), which the owner builds
//     lazily and brings up to date at their first read.
//
// The owner (lib/database.h) derives from the view, so `const Database&`
// passes wherever a view is asked for. Its own members of the same names
// (nodes, payloads, ...) are the writable stores, private, and hide the
// accessors below inside the Database; outside it, Database::view() names
// the view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "common/result.h"
#include "common/vector_metric.h"
#include "storage/adj_view.h"
#include "storage/edge_store.h"
#include "storage/node_map.h"

namespace quendal {

class BtreeIndexes;
class CollectionTable;
class FieldIndexFiles;
class FieldIndexRef;
class PayloadStore;
struct PayloadLocation;
class SpatialGrid;
class VectorStore;
struct HnswGraph;
struct Bm25Index;
struct GinIndex;
struct GistIndex;
struct SearchIndex;
struct SpatialMeta;
namespace schema {
class SchemaMap;
}

// As vector/vector_store.h names them.
using VectorStores = std::map<std::string, VectorStore, std::less<>>;
using HnswGraphs = std::map<std::string, HnswGraph, std::less<>>;
using HnswMetrics = std::map<std::string, VectorMetric, std::less<>>;

// The node and edge lookups of a paged handle's mapped files, merged with
// the in-memory overlay (persist/deferred_topology.h says how). Implemented
// above this layer, where the topology files are decoded.
class FileLayer {
 public:
  // The files' record of id, unless the overlay removed it.
  virtual NodeRef paged_node(NodeId id) const = 0;
  // Whether the files hold id and the overlay did not remove it.
  virtual bool files_hold(NodeId id) const = 0;
  // Where the payload of a node the files hold lies; none otherwise.
  virtual std::optional<PayloadLocation> paged_payload_location(NodeId id) const = 0;
  // The merged member list of a collection table entry, kept by the layer
  // until its next node write.
  virtual const std::vector<NodeId>& paged_members(uint32_t collection) const = 0;
  // Fills out[i] with the merged member position of ids[i] (left as is
  // for an unknown node).
  virtual void paged_member_ranks(std::span<const NodeId> ids, std::vector<uint64_t>& out) const = 0;
  // The files' members of a collection table entry that a `_key` lookup
  // cannot find by slug: filed under another slug than name/`_key`, or
  // holding another `_key`. Their payloads are read once per entry and
  // name, at the first lookup that asks.
  virtual const std::vector<NodeId>& filed_odd_keys(uint32_t collection) const = 0;
  // The nodes of both layers, each once.
  virtual size_t paged_node_count() const = 0;
  virtual std::vector<NodeId> paged_node_ids() const = 0;
  // The merged edges leaving (entering) a node.
  virtual AdjView merged_edges(NodeId node, bool incoming) const = 0;
  // The attributes of a files' edge by its attribute index.
  virtual std::optional<json::Object> paged_edge_attributes(uint32_t attribute) const = 0;
  // The edges of both layers.
  virtual uint64_t paged_edge_count() const = 0;

 protected:
  ~FileLayer() = default;
};

class StoreView {
 public:
  // The stores a view reads; each pointer is to a member of the owner and
  // lives as long as it.
  struct Stores {
    const NodeMap* nodes = nullptr;
    const CollectionTable* collections = nullptr;
    const PayloadStore* payloads = nullptr;
    const EdgeStore* edges = nullptr;
    const BtreeIndexes* btree_indexes = nullptr;
    const FieldIndexFiles* field_index_files = nullptr;
    const VectorStores* vectors = nullptr;
    const HnswGraphs* hnsw_graphs = nullptr;
    const HnswMetrics* hnsw_metrics = nullptr;
    const std::optional<uint64_t>* ef_search = nullptr;
    const std::unique_ptr<SpatialGrid>* spatial_grid = nullptr;
    const schema::SchemaMap* schemas = nullptr;
  };

  StoreView(const StoreView&) = delete;
  StoreView& operator=(const StoreView&) = delete;

  // ---- The stores themselves, read-only.

  const NodeMap& nodes() const { return *stores_.nodes; }
  // Member lists and recorded names, by collection hash.
  const CollectionTable& collections() const { return *stores_.collections; }
  const PayloadStore& payloads() const { return *stores_.payloads; }
  const EdgeStore& edges() const { return *stores_.edges; }
  // The in-memory ordered indexes and the loaded field-index file images.
  const BtreeIndexes& btree_indexes() const { return *stores_.btree_indexes; }
  const FieldIndexFiles& field_index_files() const { return *stores_.field_index_files; }
  // Stored vectors and HNSW graphs, by field name.
  const VectorStores& vectors() const { return *stores_.vectors; }
  const HnswGraphs& hnsw_graphs() const { return *stores_.hnsw_graphs; }
  // The layer-0 breadth override of k-nearest searches.
  std::optional<uint64_t> ef_search() const { return *stores_.ef_search; }
  // The declared schema of each collection that has one.
  const schema::SchemaMap& schemas() const { return *stores_.schemas; }
  // The spatial grid, when one has been built.
  const SpatialGrid* grid() const { return stores_.spatial_grid->get(); }

  // Whether the lookups merge a paged handle's mapped files under the
  // in-memory stores; the stores alone then do not hold every node.
  bool merges_files() const { return files_ != nullptr; }

  // ---- Node lookups. None fails: an unknown node gives an absent result.

  // Whether a node of this id is stored, in memory or in mapped files.
  bool contains_node(NodeId id) const;
  // The node map's record, else (on a paged handle) the files' record of a
  // node the overlay did not remove.
  NodeRef resolve_node(NodeId id) const {
    if (const NodeData* n = stores_.nodes->find(id)) return n;
    return files_ ? files_->paged_node(id) : NodeRef();
  }
  std::optional<PayloadLocation> payload_location(NodeId id) const;
  // The live members of a collection in join order; absent when no node
  // ever joined it.
  std::optional<std::vector<NodeId>> collection_members(uint64_t collection_hash) const;
  // The number of live members of a collection table entry (members of the
  // files included on a paged handle); 0 for kNoCollection.
  uint64_t member_count(uint32_t collection) const;
  // The place of each node in its collection's member list, for sorting
  // nodes into member order; UINT64_MAX for an unknown node.
  std::vector<uint64_t> member_ranks(std::span<const NodeId> ids) const;
  // Whether `_key = K` on a collection table entry is exactly its member
  // at slug name/K: no member of either layer is filed otherwise.
  bool key_lookup_exact(uint32_t collection) const;
  // The members of a collection table entry that may hold one of `keys`
  // as `_key`, in member order: each member at name/K, and the members
  // filed otherwise. The caller still tests their `_key`. None when the
  // members' keys were never checked (the object-store open), so that
  // every member must be read.
  std::optional<std::vector<NodeId>> key_candidates(uint32_t collection, std::span<const std::string> keys) const;
  // The members of a collection table entry, of either layer, that may
  // hold another `_key` than their slug names (filed under another slug,
  // or holding another `_key`), sorted by id; a member at name/K outside
  // this list holds K. None as for key_candidates.
  std::optional<std::vector<NodeId>> odd_key_members(uint32_t collection) const;
  // The number of nodes, both layers of a paged handle counted once.
  size_t node_count() const;
  // The recorded name of a collection; absent once its last member is
  // removed.
  std::optional<std::string_view> collection_name(uint64_t collection_hash) const;
  // The collection name of a node; empty when it belongs to none.
  std::string_view collection_of(const NodeData& node) const;
  // The hash of a node's collection; none when it belongs to none.
  std::optional<uint64_t> collection_hash_of(const NodeData& node) const;
  // The ids of every node, in no particular order.
  std::vector<NodeId> all_node_ids() const;
  std::optional<json::Value> read_node_value(NodeId id) const;
  // The slug of a node, copied.
  std::optional<std::string> node_slug(NodeId id) const;
  // The slug of a node found by a lookup: valid while the node map, the
  // payload store and (for a record of the files) the mapped files live.
  // Requires: a node.
  std::string_view slug_of(const NodeRef& node) const;
  // The slug of a record of the node map (found or taken out).
  std::string_view slug_of(const NodeData& record) const;
  // The stored text of the node under `slug`: none when the node has no
  // payload location, an error when it has one that cannot be read.
  Result<std::optional<std::string>> read_payload_text(std::string_view slug) const;

  // ---- Edge reads.

  // The edges leaving (entering) a node: the edge store's list itself, or,
  // when a paged handle's files hold edges of the node, a merged list: the
  // files' entries in file order (meta ids with PAGED_META_BIT set, the
  // entries of every (source, type) taken over by memory left out), then
  // the store's entries. None when neither layer has a list.
  AdjView out_edges(NodeId node) const {
    if (!files_) [[likely]] return AdjView(stores_.edges->out_list(node));
    return files_->merged_edges(node, false);
  }
  AdjView in_edges(NodeId node) const {
    if (!files_) [[likely]] return AdjView(stores_.edges->in_list(node));
    return files_->merged_edges(node, true);
  }
  // The number of edges of both layers. A paged handle counts its files'
  // edges at the first call and keeps that count as pairs are taken over.
  uint64_t edge_count() const;
  // The attributes of one edge as one object, none when it has none.
  std::optional<json::Object> edge_attributes(const AdjEntry& entry) const;
  // The type name and attributes of the first edge from -> to of the given
  // type (0: any type).
  std::optional<std::pair<std::string, json::Value>> edge_type_between(NodeId from, NodeId to,
                                                                       uint64_t type_hash) const;

  // ---- Indexes.

  // The field index of (collection, field): the in-memory one when built,
  // else the loaded field-index file image, else none.
  FieldIndexRef find_field_index(uint64_t collection_hash, std::string_view field) const;
  // The field's recorded HNSW metric; Cosine when none is recorded.
  VectorMetric hnsw_metric(std::string_view field) const;

  // The text indexes, kept by the owner: BM25 and trigram indexes by field
  // name, trigram signature indexes by JSON path, search indexes by
  // collection. A stale index is brought up to date before it is handed
  // out; none when there is no such index.
  virtual const Bm25Index* bm25_index(std::string_view field) const = 0;
  virtual const GinIndex* gin_index(std::string_view field) const = 0;
  virtual const GistIndex* gist_index(std::string_view path) const = 0;
  virtual const SearchIndex* search_index(std::string_view collection) const = 0;
  // The first search index (by collection name) that holds the node, with
  // the node's record ordinal there.
  virtual std::optional<std::pair<const SearchIndex*, uint32_t>> search_record_of(NodeId id) const = 0;
  // The summary of a live node's geometry, from either layer of a paged
  // handle; none when it has no geometry with a vertex (or no node).
  virtual std::optional<SpatialMeta> node_spatial_meta(NodeId id) const = 0;

 protected:
  explicit StoreView(const Stores& stores) : stores_(stores) {}
  ~StoreView() = default;

  // Sets (or, with null, clears) the mapped files the lookups merge.
  void set_file_layer(const FileLayer* files) { files_ = files; }
  const FileLayer* file_layer() const { return files_; }

 private:
  Stores stores_;
  const FileLayer* files_ = nullptr;
};

}  // namespace quendal
