// Test hooks: the private stores and flags of a Database, writable, for
// tests that set up a state no public call makes (an injected node record,
// a lowered limit, a dropped index, a fixed batch clock, a swapped payload
// store) or that check a flag a scope must leave as it found it. Only tests,
// benches and the test probe of the Python module include this header. The code itself reads the stores through
// Database::view() and changes them through the Database's own calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "lib/database.h"
#include "schema/schema_map.h"
#include "storage/collections.h"
#include "storage/index/btree_indexes.h"
#include "storage/index/field_index_files.h"
#include "storage/payload_store.h"
#include "vector/hnsw_graph.h"
#include "vector/vector_store.h"

namespace quendal {

struct TestHooks {
  static NodeMap& nodes(Database& db) { return db.nodes; }
  static EdgeStore& edges(Database& db) { return db.edges; }
  static PayloadStore& payloads(Database& db) { return db.payloads; }
  static schema::SchemaMap& schemas(Database& db) { return db.schemas; }
  static VectorStores& vectors(Database& db) { return db.vectors; }
  static BtreeIndexes& btree_indexes(Database& db) { return db.btree_indexes; }
  static FieldIndexFiles& field_index_files(Database& db) { return db.field_index_files; }
  static const std::unordered_map<NodeId, SpatialMeta>& spatial_metas(const Database& db) {
    return db.spatial_metas;
  }
  static const IdMap<std::string>& vector_keys(const Database& db) { return db.vector_keys; }
  static const std::map<std::string, Database::HnswParams, std::less<>>& hnsw_params(const Database& db) {
    return db.hnsw_params;
  }

  // What the test probe of the Python module reads: the payload reads
  // made so far, and the node count of a field's HNSW graph (none
  // without a graph).
  static uint64_t payload_reads(const Database& db) { return db.payloads.read_count(); }
  static std::optional<size_t> hnsw_node_count(const Database& db, std::string_view field) {
    auto g = db.hnsw_graphs.find(field);
    if (g == db.hnsw_graphs.end()) return std::nullopt;
    return g->second.nodes.size();
  }

  // The switch that makes a paged handle refuse to load its files, and
  // the loads it refused.
  static bool& refuse_topology_load(Database& db) { return db.TEST_refuse_topology_load; }
  static uint32_t topology_loads_refused(const Database& db) { return db.TEST_topology_loads_refused; }

  // The batch clock every put is stamped with while set.
  static std::optional<int64_t>& batch_now_ms(Database& db) { return db.batch_now_ms; }
  // The flags of the batch and bulk scopes.
  static bool& bulk(Database& db) { return db.bulk; }
  // Set around an auto-compaction: a compaction run with it set is one.
  static bool& compacting(Database& db) { return db.compacting; }
  static bool& defer_upkeep(Database& db) { return db.defer_upkeep; }
  static bool& hold_wal_frames(Database& db) { return db.hold_wal_frames; }
  static int32_t txn_depth(const Database& db) { return db.txn_depth; }
  // The open's settings.
  static bool& replaying(Database& db) { return db.replaying; }
  static bool& read_only(Database& db) { return db.read_only; }
  static uint64_t& overlay_node_limit(Database& db) { return db.overlay_node_limit; }
  static uint32_t& write_count(Database& db) { return db.write_count; }
  static bool compact_on_close(const Database& db) { return db.compact_on_close; }
  static WalFormat wal_format(const Database& db) { return db.wal_format; }
};

}  // namespace quendal
