// The state of one open database and its node and edge writes. A Database
// owns the node map, the collections, the payload store and the edge
// store; every write checks its arguments, appends its log entry, changes
// memory and then runs the after-write hook, in that order.
//
// The writes come in pairs: the public operation (put, link_meta, ...)
// that checks, logs and runs the hook, and its apply step (apply_put,
// apply_link_meta, ...) that only changes memory. The log replay calls the
// apply steps with what was logged, so they take everything they depend on
// as arguments, the time of a put included.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "common/result.h"
#include "storage/index/btree_indexes.h"
#include "storage/collections.h"
#include "storage/index/field_index.h"
#include "storage/index/field_index_files.h"
#include "storage/node_map.h"
#include "storage/payload_store.h"
#include "storage/wal_entry.h"
#include "storage/edge_store.h"
#include "vector/compact_index.h"
#include "vector/hnsw_graph.h"
#include "common/vector_metric.h"
#include "vector/vector_store.h"

namespace quendal {

namespace query {
struct Step;
}

// One line of Database::memory_report.
struct MemoryItem {
  std::string_view name;
  uint64_t bytes = 0;
};

class Database {
 public:
  // An empty in-memory database: no log writer, no directory, a memory
  // payload store, every map empty and every flag clear.
  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // ---- Node lookups. None fails: an unknown node gives an absent result.

  const NodeData* resolve_node(NodeId id) const { return nodes.find(id); }
  std::optional<PayloadLocation> payload_location(NodeId id) const;
  // The live members of a collection in join order; absent when no node
  // ever joined it.
  std::optional<std::vector<NodeId>> collection_members(uint64_t collection_hash) const;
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
  // The stored text of the node under `slug`: none when the node has no
  // payload location, an error when it has one that cannot be read.
  Result<std::optional<std::string>> read_payload_text(std::string_view slug) const;

  // ---- Node writes.

  // Stores `text` under `slug`, stamped with the time of the put.
  Result<NodeId> put(std::string_view slug, std::string_view text);
  // Puts (slug, text) pairs in order and stops at the first refusal, which
  // it returns. The node lookups of pairs a few places ahead are started
  // early, so that their cache misses overlap the current put.
  Status put_sequence(std::span<const std::pair<std::string_view, std::string_view>> pairs);
  // The memory side of a put made at now_ms, with `value` the parsed text.
  Result<NodeId> apply_put(std::string_view slug, std::string_view text,
                           const json::Value& value, int64_t now_ms);
  // Removes a node with its collection membership and its edges. This is
  // the apply step: callers log and run the hook around it.
  void remove(std::string_view slug);

  // ---- Edge writes. Endpoints are slugs and need not be stored nodes.

  void link(std::string_view from, std::string_view to, std::string_view edge_type);
  Status link_meta(std::string_view from, std::string_view to, std::string_view edge_type,
                   std::string_view meta_json);
  Status apply_link_meta(std::string_view from, std::string_view to, std::string_view edge_type,
                         std::string_view meta_json);
  void unlink(std::string_view from, std::string_view to, std::string_view edge_type);
  // Removes the edges of the triple whose attributes equal every member of
  // props_json (all of them for {}). Refuses text that is not a JSON
  // object, before logging.
  Result<uint64_t> unlink_where(std::string_view from, std::string_view to,
                                std::string_view edge_type, std::string_view props_json);
  // The replay form: text that is not an object means no conditions.
  uint64_t apply_unlink_where(std::string_view from, std::string_view to,
                              std::string_view edge_type, std::string_view props_json);
  // Assigns sets_json's members to the attributed edges of the triple that
  // match props_json. Refuses texts that are not JSON objects.
  Result<uint64_t> update_edge(std::string_view from, std::string_view to,
                               std::string_view edge_type, std::string_view props_json,
                               std::string_view sets_json);
  uint64_t apply_update_edge(std::string_view from, std::string_view to,
                             std::string_view edge_type, std::string_view props_json,
                             std::string_view sets_json);

  // ---- Edge reads.

  const EdgeStore::AdjList* out_edges(NodeId node) const { return edges.out_list(node); }
  const EdgeStore::AdjList* in_edges(NodeId node) const { return edges.in_list(node); }
  // The attributes of one edge as one object, none when it has none.
  std::optional<json::Object> edge_attributes(const AdjEntry& entry) const;
  // The type name and attributes of the first edge from -> to of the given
  // type (0: any type).
  std::optional<std::pair<std::string, json::Value>> edge_type_between(NodeId from, NodeId to,
                                                                       uint64_t type_hash) const;

  // ---- Field indexes. storage/index/field_index.h states the contract every answer
  // keeps: an index answers a step with exactly the members that the
  // per-node test of that step keeps, or not at all.

  // (Re)builds the in-memory index of (SeaHash(collection), field) from
  // the collection's members, replacing an earlier one. A member whose
  // payload cannot be read is left out; one that is not an object or lacks
  // the member is held under Null; one whose member is an array or object
  // is left out. An unknown collection gets an empty index, which later
  // puts into the collection fill.
  void build_btree_index(std::string_view collection, std::string_view field);
  // The index build_btree_index would install for the pair, not installed.
  OrderedIndex collect_btree_index(uint64_t collection_hash, std::string_view field) const;
  // The index of (collection, field): the in-memory one when built, else
  // none (the loaded field-index files are not served yet).
  FieldIndexRef find_field_index(uint64_t collection_hash, std::string_view field) const;
  // Answers the first eligible step of `steps` (the steps that follow a
  // Collection source) from an index, folding a later opposite bound on the
  // same field into the same range; none when no step is eligible.
  std::optional<IndexNarrowing> field_value_map(uint64_t collection_hash,
                                                std::span<const query::Step> steps) const;

  // ---- Vectors, by field name and key; the key need not have a node.

  // Logs the vector and stores it, replacing an earlier one of the key.
  void put_vector(std::string_view key, std::string_view field, std::vector<float> data);
  // A copy of the stored vector; none when the field or the key has none.
  std::optional<std::vector<float>> get_vector(std::string_view key, std::string_view field) const;
  // The field's store, created empty when missing.
  VectorStore& vector_store_mut(std::string_view field);

  // ---- HNSW indexes, by vector field name (lib/hnsw_indexes.cpp).

  // The build parameters of a field's last HNSW build, as passed.
  struct HnswParams {
    uint64_t m = kHnswDefaultM;
    uint64_t ef_construction = kHnswDefaultEfConstruction;
  };
  // Builds the field's graph from every vector stored under it (in
  // parallel from kHnswParallelBuildMin vectors) and records the graph,
  // (m, ef_construction) as passed and the metric. Fails with "no vectors
  // stored for field '<field>'" when the field has no store, or when a
  // build insertion fails; the maps are unchanged then.
  Status build_hnsw_with_params(std::string_view field, uint64_t m, uint64_t ef_construction,
                                VectorMetric metric);
  // Rebuilds the field's graph over the vectors of the declaring
  // collections' members, one insertion at a time with the fixed defaults;
  // removes the graph when no collection declares the field or none of
  // their members has a vector. Parameters and metric are kept.
  void build_hnsw_index(std::string_view field);
  // Rebuilds every declared vector field that has stored vectors, with its
  // recorded parameters (or the defaults) and the Cosine metric; a field
  // without vectors keeps the graph it has.
  void rebuild_hnsw_indexes();
  // Installs one HNSW record of a snapshot: a version-1 record whose limits
  // are sound (m >= 2, a finite level_mult of at most 1/ln 2, an entry
  // point that is a node of the graph, or no nodes at all) is installed as
  // read; any other is rebuilt from the stored vectors with the record's
  // m, ef_construction and metric.
  void restore_hnsw_record(std::string_view field, uint32_t version, uint64_t m,
                           uint64_t ef_construction, VectorMetric metric, HnswGraph graph);
  // The field's recorded metric; Cosine when none is recorded.
  VectorMetric hnsw_metric(std::string_view field) const;
  // Writes the compact indexes to `path` (vecidx.bin); nothing when there
  // are none, which is always so today.
  Status write_vecidx_file(const std::string& path) const;

  // ---- Memory.

  // Releases spare capacity of the node map, the collections and the
  // ordered indexes; changes no answer.
  void trim_memory();
  // Estimated bytes per structure, under fixed names.
  std::vector<MemoryItem> memory_report() const;

  // ---- Services around the writes.

  // Appends an entry to the log. No database has a log writer yet, so
  // this appends nothing.
  void wal_append(const WalEntry& entry);
  // Flushes and syncs the log; nothing without a log writer.
  void sync_wal();
  // The hook every completed write runs last.
  void after_write();
  // Runs the index work queued while defer_upkeep was set and clears it.
  void flush_deferred_index_work();
  void flush_change_events() {}
  // The time of a put: batch_now_ms when set, else the UTC clock.
  int64_t put_time_ms() const;

  // ---- State.

  NodeMap nodes;
  EdgeStore edges;
  // Member lists and recorded names, by collection hash.
  CollectionTable collections;
  VectorStores vectors;
  // Key texts of stored vectors whose key had no node when stored, so that
  // a snapshot can name them.
  IdMap<std::string> vector_keys;
  std::map<std::string, HnswGraph, std::less<>> hnsw_graphs;
  std::map<std::string, HnswParams, std::less<>> hnsw_params;
  std::map<std::string, VectorMetric, std::less<>> hnsw_metrics;
  // The layer-0 breadth override of k-nearest searches (set_hnsw_ef_search).
  std::optional<uint64_t> ef_search;
  // Never filled: no operation builds a compact index yet.
  CompactIndexes compact_indexes;
  // In-memory ordered indexes, kept in step with put and remove.
  BtreeIndexes btree_indexes;
  // Field-index files loaded by paged and read-only opens; never changed
  // after the open.
  FieldIndexFiles field_index_files;
  PayloadStore payloads;
  // Index work deferred while defer_upkeep is set; each name at most once.
  std::vector<std::string> pending_bm25;
  std::vector<std::string> pending_gin;
  std::vector<std::string> pending_search;

  std::optional<int64_t> batch_now_ms;
  uint64_t wal_compact_bytes = 0x4000000;
  uint64_t overlay_node_limit = 200000;
  int32_t txn_depth = 0;
  uint32_t write_count = 0;
  uint8_t compact_on_close = 0;
  uint8_t compacting = 0;
  uint8_t wal_format = 0;
  uint8_t bulk = 0;
  uint8_t defer_upkeep = 0;
  uint8_t wal_mode = 0;
  uint8_t auto_compact = 0;
  uint8_t no_sync = 0;
  uint8_t wal_sync = 0;
  // Longest payload a put may store; lowered only by tests.
  uint64_t payload_len_limit = kMaxPayloadLen;

 public:
  // The top-level facts of a payload that stamping a put depends on.
  struct PayloadFacts;

 private:
  struct PutPlan;
  Result<NodeId> put_node(NodeId id, std::string_view slug, std::string_view text);
  Result<PutPlan> plan_put(NodeId id, std::string_view slug, std::string_view text,
                           const PayloadFacts& facts, int64_t now_ms) const;
  // The collection table index of a name, interned when new.
  uint32_t collection_index(std::string_view name);
  Status check_payload_length(size_t length) const;
  void commit_put(const PutPlan& plan);
  void leave_collection(uint32_t collection, uint32_t pos);

  // Index upkeep. unindex_member takes a member out of every index of its
  // collection (before it leaves the member list); index_member files a
  // member under the keys of `stored`, the text its put stores.
  void unindex_member(const NodeData& node);
  void index_member(uint64_t collection_hash, NodeId id, uint32_t slot, std::string_view stored);
  // Tells the collection's indexes that its member list drops its dead
  // slots; called right before the list does.
  void squeeze_index_slots(uint32_t collection);

  // Vector index upkeep: whether some table schema declares a vector index
  // on the field, the collections that do, and the insertion of a stored
  // vector into the field's graph (put_vector's last steps).
  bool declares_vector_index(std::string_view field) const;
  std::vector<std::string> vector_index_collections(std::string_view field) const;
  void index_stored_vector(std::string_view field, NodeId id);

  // Whether link_meta with this value would take a new meta id, and the
  // refusal when none is left.
  Status check_meta_capacity(NodeId from, uint64_t type_hash, const json::Value& value) const;
  void apply_link_meta_value(NodeId from, NodeId to, uint64_t type_hash,
                             std::string_view edge_type, const json::Value& value);
  uint64_t unlink_matching(NodeId from, NodeId to, uint64_t type_hash,
                           const json::Object& conditions);
  uint64_t update_matching(NodeId from, NodeId to, uint64_t type_hash,
                           const json::Object& conditions, const json::Object& sets);
  bool edge_matches(uint64_t type_hash, uint32_t meta_id, const json::Object& conditions) const;

  uint32_t last_collection_ = kNoCollection;  // see collection_index
  // Where a put's stamped text is built; reused so that a put allocates
  // nothing for it.
  mutable std::string stamp_buffer_;
};

}  // namespace quendal
