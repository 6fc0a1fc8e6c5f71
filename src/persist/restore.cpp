// Database::restore_snapshot and finish_restore (see restore.h). Inline
// node records are applied as logged puts are replayed, so a node keeps
// the `_updated_unix` its payload records; records of a disk-backed
// snapshot point into payloads.bin and are installed without copying
// their payloads.
#include "persist/restore.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "common/hash.h"
#include "lib/database.h"
#include "lib/text_indexes.h"
#include "schema/schema_map.h"
#include "storage/collections.h"
#include "storage/index/btree_indexes.h"
#include "storage/index/ordered_index.h"
#include "storage/payload_store.h"
#include "vector/vector_store.h"

namespace quendal {
namespace {

// Applies a decoded snapshot to a Database in two passes. restore_snapshot puts in what can go in
// at once and moves the rest into a RestoreWork; finish_restore later takes that work, adds the
// edges held back, fills the ordered indexes and marks text indexes for rebuilding. The passes are
// split because an ordered index needs the member slot of every node it lists, so those nodes must
// be loaded first. Node, edge and vector ids are hashes of their text keys, so the text is handed
// on wherever an id alone would lose it.
void restore_nodes(Database& db, const Snapshot& s) {
  for (const SnapNode& n : s.nodes) {
    if (s.is_disk_backed) {
      // Tests that both values are present, not that they are non-zero, so a payload at offset 0
      // is restored.
      if (!n.payload_offset || !n.payload_len) continue;
      (void)db.restore_stored_node(n.slug, PayloadLocation{*n.payload_offset, *n.payload_len}, n.spatial_meta);
    } else {
      if (!n.payload || !n.payload->is_object()) continue;
      (void)db.apply_logged_put(n.slug, json_to_text(*n.payload));
    }
  }
}

// An edge without metadata goes straight into the store as three hashes. Since hashes cannot be
// turned back into text, its end names are noted first and the type's text is passed along. An
// edge with metadata takes the route of a logged link instead.
void restore_edges(Database& db, EdgeStore& store, const std::vector<SnapEdge>& edges) {
  for (const SnapEdge& e : edges) {
    if (!e.meta) {
      db.note_edge_ends(e.from, e.to);
      store.insert_edge(seahash(e.from), seahash(e.to), seahash(e.edge_type), e.edge_type);
      continue;
    }
    (void)db.apply_link_meta(e.from, e.to, e.edge_type, json_to_text(*e.meta));
  }
}

// False when a value is NaN or infinite; an empty vector passes.
bool finite(const std::vector<float>& data) {
  return std::all_of(data.begin(), data.end(), [](float x) { return std::isfinite(x); });
}

// Build version the schema records for an index, looked up under a key such as "btree:age". A
// missing entry gives 0, which matches none of the versions collect_rebuilds accepts, so the index
// is rebuilt.
uint64_t marker(const schema::IndexHint& hint, const std::string& kind, const std::string& field) {
  auto it = hint.build_versions.find(kind + ":" + field);
  return it == hint.build_versions.end() ? 0 : static_cast<uint64_t>(it->second);
}

// Ordered indexes belong to a collection and field, text indexes to a field alone. If two
// collections both list "title" with old versions, that gives two ordered rebuilds but one BM25
// rebuild. The version is tested before the field enters the seen set, so a collection whose
// marker is current does not hide a later one whose marker is old.
void collect_rebuilds(const Database& db, bool has_btree_records, RestoreWork& work) {
  std::unordered_set<std::string> bm25_seen, gin_seen;
  for (const auto& [collection, schema] : db.view().schemas()) {
    const schema::IndexHint& hint = schema.indexes;
    for (const std::string& field : hint.range)
      if (!(has_btree_records && marker(hint, "btree", field) == 1)) work.btree_rebuilds.emplace_back(collection, field);
    for (const std::string& field : hint.bm25)
      if (marker(hint, "bm25", field) != 1 && bm25_seen.insert(field).second) work.bm25_rebuilds.push_back(field);
    for (const std::string& field : hint.fulltext)
      if (marker(hint, "gin", field) != 3 && gin_seen.insert(field).second) work.gin_rebuilds.push_back(field);
  }
}

// Whether every id of the record is a live member of its collection, and
// none is listed twice.
bool record_is_current(const Database& db, const SnapBtree& record) {
  const uint32_t c = db.view().collections().find(record.collection_hash);
  std::unordered_set<NodeId> seen;
  for (const SnapBtreeEntry& e : record.entries) {
    for (NodeId id : e.ids) {
      // The seen set spans all entries, so an id listed under two different keys also rejects the
      // whole record.
      if (!db.member_slot(id, c) || !seen.insert(id).second) return false;
    }
  }
  return true;
}

// The record's entries in key order; of equal keys the last one stays.
// Requires: record_is_current.
OrderedIndex index_from_record(const Database& db, SnapBtree& record) {
  const uint32_t c = db.view().collections().find(record.collection_hash);
  // Number keys are made again through IndexKey::number before sorting, so that ordering and the
  // equality test below work on keys in the form that function gives.
  for (SnapBtreeEntry& e : record.entries)
    if (auto* n = std::get_if<IndexKey::Number>(&e.key.kind)) e.key = IndexKey::number(n->value);
  // The sort must be stable: entries with keys 5 (first), 3, 5 (second) become 3, 5 (first), 5
  // (second), and the loop below drops the first 5 because its right neighbour has the same key.
  // An unstable sort could keep the wrong one.
  std::stable_sort(record.entries.begin(), record.entries.end(),
                   [](const SnapBtreeEntry& a, const SnapBtreeEntry& b) { return a.key < b.key; });
  OrderedIndex::Builder builder;
  for (size_t i = 0; i < record.entries.size(); ++i) {
    const SnapBtreeEntry& e = record.entries[i];
    if (i + 1 < record.entries.size() && record.entries[i + 1].key == e.key) continue;
    for (NodeId id : e.ids) builder.add(e.key, id, *db.member_slot(id, c));
  }
  return std::move(builder).finish();
}

}  // namespace

HnswGraph hnsw_graph_from_snapshot(const SnapHnswGraph& record) {
  HnswGraph graph;
  graph.m = record.m;
  graph.m_max0 = record.m_max0;
  graph.level_mult = record.level_mult;
  // An id recorded twice keeps the levels of its last record.
  for (const SnapHnswGraph::Node& n : record.nodes) graph.nodes[n.id] = n.levels;
  if (record.entry_point) graph.entry_point = HnswEntry{record.entry_point->id, record.entry_point->level};
  return graph;
}

SnapHnswGraph hnsw_graph_to_snapshot(const HnswGraph& graph) {
  SnapHnswGraph record;
  record.m = graph.m;
  record.m_max0 = graph.m_max0;
  record.level_mult = graph.level_mult;
  graph.nodes.for_each([&](uint64_t id, const HnswLevels& levels) {
    record.nodes.push_back(SnapHnswGraph::Node{id, levels});
  });
  // Sorting by id makes the written record independent of the order in which the graph visits its
  // nodes.
  std::sort(record.nodes.begin(), record.nodes.end(),
            [](const SnapHnswGraph::Node& a, const SnapHnswGraph::Node& b) { return a.id < b.id; });
  if (graph.entry_point) record.entry_point = SnapHnswGraph::EntryPoint{graph.entry_point->id, graph.entry_point->level};
  return record;
}

RestoreWork Database::restore_snapshot(Snapshot snapshot, bool nodes_from_snapshot) {
  RestoreWork work;
  if (nodes_from_snapshot) {
    restore_nodes(*this, snapshot);
    restore_edges(*this, edges, snapshot.edges);
  } else {
    // Held back for finish_restore, because the nodes do not come from this snapshot.
    work.edges = std::move(snapshot.edges);
  }
  if (snapshot.schemas)
    for (schema::TableSchema& t : *snapshot.schemas) schemas.put(std::move(t));
  // Inline vectors are passed over when the snapshot has vector files.
  if (snapshot.vectors && !snapshot.has_vector_files) {
    for (SnapVector& v : *snapshot.vectors) {
      if (!finite(v.data)) continue;
      const NodeId id = seahash(v.slug);
      vector_store_mut(v.field).set(id, std::move(v.data));
      // A vector whose id matches no node at this point has its slug kept here, since the hash
      // cannot give it back.
      if (!nodes.find(id)) vector_keys[id] = v.slug;
    }
  }
  if (snapshot.hnsw_indexes) {
    for (SnapHnsw& h : *snapshot.hnsw_indexes)
      restore_hnsw_record(h.field, h.version, h.m, h.ef_construction, h.metric, hnsw_graph_from_snapshot(h.graph));
  }
  // Must follow the schema step above, because it walks the schemas now in the database. Without
  // field-index records, every range field is queued for rebuilding.
  collect_rebuilds(*this, snapshot.btree_indexes.has_value(), work);
  if (snapshot.btree_indexes) work.btree_records = std::move(*snapshot.btree_indexes);
  return work;
}

void Database::finish_restore(RestoreWork work) {
  restore_edges(*this, edges, work.edges);
  install_btree_records(std::move(work.btree_records));
  for (const auto& [collection, field] : work.btree_rebuilds) build_btree_index(collection, field);
  // The text indexes the build versions ask for are rebuilt by their first
  // reader, over the state the log replay leaves; the open's index step
  // loads their files or rebuilds them before any reader comes.
  TextIndexes* text = work.bm25_rebuilds.empty() && work.gin_rebuilds.empty() ? nullptr : &text_indexes();
  // The pointer is null only when both lists are empty, and then neither loop body runs.
  for (const std::string& field : work.bm25_rebuilds) text->stale_bm25.insert(field);
  for (const std::string& field : work.gin_rebuilds) text->stale_gin.insert(field);
  declare_search_indexes_from_schemas();
}

void Database::restore_edge_records(const std::vector<SnapEdge>& records) { restore_edges(*this, edges, records); }

void Database::install_btree_records(std::vector<SnapBtree> records) {
  for (SnapBtree& record : records) {
    if (record_is_current(*this, record)) {
      // index_from_record rewrites and sorts the record's entries in place, which is why the loop
      // takes records by mutable reference.
      btree_indexes.install(record.collection_hash, record.field, index_from_record(*this, record));
    } else {
      // One outdated id is enough to come here: the entries are ignored, and only the record's
      // collection and field are used to collect the index anew.
      btree_indexes.install(record.collection_hash, record.field,
                            collect_btree_index(record.collection_hash, record.field));
    }
  }
}

}  // namespace quendal
