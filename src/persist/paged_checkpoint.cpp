// The checkpoint of a paged handle without loading its files, and the
// re-base that follows it (see deferred_topology.h for the overlay).
//
// A paged handle's state is its mapped files under the overlay, so its
// checkpoint writes the merge of the two: the files' nodes that the
// overlay neither removed nor holds in memory, then the node map's; the
// files' edges of pairs not taken over, with their attribute texts as
// stored, then the edge store's (topology_writer_of with a PagedBase).
// The field-index images still mapped stay as they are: no write touched
// their collections (a write converts its collection's images first), so
// each file and the snapshot's record it was read with still describe
// the index, and they are carried. The in-memory indexes cover both
// layers (their members of the files under filed slots), so their files
// and records are written from them as in any checkpoint.
//
// The text indexes are built only at a load, so a declared one has no
// files to write: the checkpoint deletes gin.bin, search.bin and bm25.bin,
// and the next open (or this handle's load) builds them over every node,
// as it does for any file that does not load. Files without spatial.bin
// get the summaries of their nodes from the payloads, as a load does.
//
// What would need every node in memory makes the compaction load first,
// exactly as before: a declared vector index (its graph must cover the
// merged nodes), and an edge whose end is no node (the snapshot names
// those by slug, and the re-based handle would have nowhere to keep it).
//
// After the checkpoint is installed the handle maps the new files and
// empties its overlay: the node map, the collections' member lists, the
// spatial summaries, the edge store, the removed ids and the taken pairs.
// Every member is then the new files', under new node indexes, so the
// in-memory field indexes give way to the images of the files just
// written.
// A NodeRef of the old files must not be held across a compaction: the
// old mapping goes with the re-base.
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "lib/database.h"
#include "lib/text_indexes.h"
#include "persist/deferred_topology.h"
#include "persist/snapshot.h"
#include "persist/topology_files.h"
#include "schema/schema_map.h"
#include "storage/collections.h"
#include "storage/index/btree_indexes.h"
#include "storage/index/field_index_file.h"
#include "storage/index/field_index_files.h"
#include "storage/index/ordered_index.h"

namespace quendal {
namespace {

// Whether a schema declares an index of the listed kinds (or, with
// `search`, a search index).
bool declares_any(const schema::SchemaMap& schemas, std::initializer_list<schema::HintList> lists, bool search) {
  for (const auto& [name, schema] : schemas) {
    if (search && !schema.indexes.search.empty()) return true;
    for (schema::HintList list : lists)
      if (!schema::hint_list(schema.indexes, list).empty()) return true;
  }
  return false;
}

}  // namespace

bool Database::overlay_compacts_in_place() const {
  const DeferredTopology& d = *deferred_;
  // A grid built over the merged view stays exact across the re-base.
  if (!hnsw_graphs.empty() || (spatial_grid && !d.spatial_ready) || (text_ && !text_->empty())) return false;
  if (!d.work.edges.empty()) return false;
  if (declares_any(schemas, {schema::HintList::Vector}, false)) return false;
  // An edge of the store whose end is no node goes into the snapshot by
  // slug, which only the loaded maps give.
  bool dangling = false;
  edges.for_each_out([&](uint64_t from, const EdgeStore::AdjList& list) {
    if (dangling || list.empty()) return;
    if (!contains_node(from)) dangling = true;
    for (const AdjEntry& e : list)
      if (!contains_node(e.peer)) dangling = true;
  });
  return !dangling;
}

Result<TopologyWriter> Database::paged_topology_writer() const {
  const DeferredTopology& d = *deferred_;
  // A damaged block fails the compaction as it fails a load: its nodes
  // would otherwise be left out of the new files.
  QD_TRY(d.topology.check_blocks());
  PagedBase base{d.topology, [&d](NodeId id) { return d.is_removed(id); },
                 [&d](NodeId from, uint64_t type_hash) { return d.is_taken(from, type_hash); }};
  return topology_writer_of(*this, base);
}

void Database::carry_field_index_records(Snapshot& image, std::vector<std::string>& kept_files) const {
  const DeferredTopology& d = *deferred_;
  std::vector<SnapBtree> records = image.btree_indexes.value_or(std::vector<SnapBtree>{});
  for (const SnapBtree& record : d.work.btree_records)
    if (!btree_indexes.find(record.collection_hash, record.field)) records.push_back(record);
  std::sort(records.begin(), records.end(), [](const SnapBtree& a, const SnapBtree& b) {
    return a.collection_hash != b.collection_hash ? a.collection_hash < b.collection_hash : a.field < b.field;
  });
  if (!records.empty() || image.btree_indexes) image.btree_indexes = std::move(records);
  field_index_files.for_each([&](uint64_t hash, std::string_view field) {
    kept_files.push_back(field_index_file_name(hash, field));
  });
}

bool Database::rebase_overlay(const std::vector<SnapBtree>& records) {
  Result<Topology> mapped = Topology::map_files(directory);
  // Without the new files mapped (or their field-index images) the handle
  // stays on the old mapping, whose overlay still gives the same state.
  if (!mapped.ok()) return false;
  FieldIndexFiles old_images = std::move(field_index_files);
  field_index_files = FieldIndexFiles();
  if (!load_field_index_files(directory, records).ok()) {
    field_index_files = std::move(old_images);
    return false;
  }
  std::vector<std::pair<uint64_t, std::string>> built;
  btree_indexes.for_each([&](uint64_t hash, std::string_view field, const OrderedIndex&) {
    built.emplace_back(hash, std::string(field));
  });
  for (const auto& [hash, field] : built) btree_indexes.erase(hash, field);
  std::vector<NodeId> ids;
  ids.reserve(nodes.size());
  for (const NodeData& n : nodes.records()) ids.push_back(n.id);
  for (NodeId id : ids) {
    NodeData n;
    if (!nodes.take(id, n) || n.collection == kNoCollection) continue;
    collections.at(n.collection).odd_keys.erase(id);
    leave_collection(n.collection, n.member_pos);
  }
  spatial_metas.clear();
  EdgeStore fresh;
  fresh.type_names = std::move(edges.type_names);
  fresh.meta_id_limit = edges.meta_id_limit;
  edges = std::move(fresh);
  std::unique_ptr<DeferredTopology, DeferredTopologyDeleter> next(new DeferredTopology{
      .topology = std::move(*mapped), .work = std::move(deferred_->work), .indexes = deferred_->indexes});
  next->work.btree_records = records;
  next->text_ready = deferred_->text_ready;
  next->vectors_ready = deferred_->vectors_ready;
  next->spatial_ready = deferred_->spatial_ready;
  deferred_.reset();
  sync_file_layer();
  defer_topology(std::move(next));
  return true;
}

bool Database::text_index_files_unbuilt() const {
  using schema::HintList;
  return deferred_ && declares_any(schemas, {HintList::Fulltext, HintList::Bm25}, true);
}

}  // namespace quendal
