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
// Every other index a checkpoint writes is keyed by NodeId and built
// over the merged view, so it is first brought up as its first reader
// would bring it up (ready_paged_checkpoint): the text indexes (loaded
// from gin.bin and search.bin, or rebuilt), the HNSW graphs the open
// would rebuild, and the spatial grid if one exists; spatialgrid.bin is
// written from the merged summaries whether or not the grid is built.
// Only while the open has not reached its index step (the conversion of
// an oversized snapshot) are declared text indexes left unbuilt: the
// checkpoint then deletes gin.bin, search.bin and bm25.bin, and the open
// builds them.
//
// An edge whose end is no node lives only in the edge store (the files
// cannot hold one). The snapshot names it by slug, as any checkpoint
// does, and the re-based handle links it again into its emptied store,
// as an open of the new checkpoint does.
//
// After the checkpoint is installed the handle maps the new files and
// empties its overlay: the node map, the collections' member lists, the
// spatial summaries, the edge store, the removed ids and the taken pairs.
// Every member is then the new files', under new node indexes, so the
// in-memory field indexes give way to the images of the files just
// written. The text indexes, the HNSW graphs and the grid stay: they name
// nodes by id, and the ids are the same.
// A NodeRef of the old files must not be held across a compaction: the
// old mapping goes with the re-base.
#include <algorithm>
#include <cassert>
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

void Database::ready_paged_checkpoint() {
  // Requires: a deferred topology.
  assert(deferred_);
  // Without the open's index mode the open has yet to run its index step;
  // it runs it over whatever this checkpoint leaves.
  if (!deferred_->indexes) return;
  using schema::HintList;
  const bool text = (text_ && !text_->empty()) || declares_any(schemas, {HintList::Fulltext, HintList::Bm25}, true);
  const bool vectors = !hnsw_graphs.empty() || declares_any(schemas, {HintList::Vector}, false);
  // Indexes are brought up over the overlay only: with the index mode
  // present this never loads.
  Status ready = ready_overlay_indexes(text, vectors, spatial_grid != nullptr);
  // Requires: the ready step ran without the load, which cannot fail.
  assert(ready.ok());
  (void)ready;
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

bool Database::rebase_overlay(const Snapshot& image) {
  const std::vector<SnapBtree> records = image.btree_indexes.value_or(std::vector<SnapBtree>{});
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
  const bool attributes_fit = next->topology.attribute_count() < kMetaIdLimit;
  defer_topology(std::move(next));
  // The edges the files cannot hold, after the files' own, as the open
  // of this checkpoint links them.
  restore_edge_records(image.edges);
  // Files with more attribute texts than a paged meta id can name are
  // loaded, as a paged open of them would.
  if (!attributes_fit) (void)load_deferred_topology();
  return true;
}

bool Database::text_index_files_unbuilt() const {
  using schema::HintList;
  return deferred_ && !deferred_->text_ready && declares_any(schemas, {HintList::Fulltext, HintList::Bm25}, true);
}

}  // namespace quendal
