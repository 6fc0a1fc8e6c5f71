// The Database side of a deferred topology (see deferred_topology.h).
#include "persist/deferred_topology.h"

#include <algorithm>
#include <cassert>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/hash.h"
#include "lib/database.h"
#include "lib/text_indexes.h"
#include "persist/database_open.h"
#include "persist/member_keys.h"
#include "persist/snapshot.h"
#include "persist/topology_files.h"
#include "storage/collections.h"
#include "storage/index/btree_indexes.h"
#include "storage/index/field_index_files.h"
#include "storage/index/ordered_index.h"
#include "storage/payload_store.h"

namespace quendal {

void DeferredTopologyDeleter::operator()(DeferredTopology* deferred) const { delete deferred; }

void Database::defer_topology(std::unique_ptr<DeferredTopology, DeferredTopologyDeleter> deferred) {
  deferred_ = std::move(deferred);
  sync_file_layer();
  register_topology_types();
  // The members' `_key` is not read here (that would read every payload):
  // the key lookup filters the members of these collections instead.
  const std::vector<std::string>& names = deferred_->topology.collection_names();
  deferred_->collection_slot.assign(names.size(), kNoCollection);
  for (size_t i = 0; i < names.size(); ++i) {
    uint32_t c = collections.intern(seahash(names[i]), names[i]);
    collections.at(c).keys_unchecked = true;
    deferred_->collection_slot[i] = c;
    deferred_->filed_hash.emplace(c, seahash(names[i]));
  }
}

NodeRef Database::paged_node(NodeId id) const {
  const DeferredTopology& d = *deferred_;
  if (d.is_removed(id)) return {};
  std::optional<uint64_t> i = d.topology.find_node(id);
  if (!i) return {};
  std::optional<TopoNodeRecord> r = d.topology.node_record(*i);
  std::optional<std::string_view> slug = d.topology.slug(*i);
  if (!r || !slug) return {};
  NodeData n{};
  n.id = id;
  n.collection = r->collection >= 0 && static_cast<size_t>(r->collection) < d.collection_slot.size()
                     ? d.collection_slot[static_cast<size_t>(r->collection)]
                     : kNoCollection;
  n.payload_offset = r->payload_offset;
  n.payload_len = r->payload_len;
  return NodeRef::owned(n, *slug);
}

const std::vector<NodeId>& Database::paged_members(uint32_t collection) const {
  // The order of a full open that replayed the overlay's writes: the
  // files' members that no write touched, then the node map's members in
  // their order (a put of a compacted node moves it to the end, as its
  // replay would).
  const DeferredTopology& d = *deferred_;
  auto [at, fresh] = d.members.try_emplace(collection);
  std::vector<NodeId>& out = at->second.ids;
  if (!fresh) return out;
  ++TEST_member_lists_merged;
  const Collection& entry = collections.at(collection);
  auto filed = d.filed_hash.find(collection);
  std::optional<std::vector<uint64_t>> listed;
  if (filed != d.filed_hash.end()) listed = d.topology.collection_members(filed->second);
  if (listed) {
    out.reserve(listed->size() + entry.live);
    for (uint64_t id : *listed)
      if (!d.is_removed(id) && !nodes.find(id)) out.push_back(id);
  }
  entry.for_each_member([&](NodeId id) { out.push_back(id); });
  return out;
}

void Database::paged_member_ranks(std::span<const NodeId> ids, std::vector<uint64_t>& out) const {
  // Merged positions exist only as a whole list: each collection met gets
  // its positions sorted by id once, kept with the list.
  const DeferredTopology& d = *deferred_;
  for (size_t i = 0; i < ids.size(); ++i) {
    NodeRef n = resolve_node(ids[i]);
    if (!n || n->collection == kNoCollection) {
      if (n) out[i] = 0;
      continue;
    }
    const std::vector<NodeId>& members = paged_members(n->collection);
    std::vector<uint32_t>& by_id = d.members.at(n->collection).by_id;
    if (by_id.size() != members.size()) {
      // Requires: a collection's list fits 32-bit positions.
      assert(members.size() <= UINT32_MAX);
      by_id.resize(members.size());
      for (size_t k = 0; k < members.size(); ++k) by_id[k] = static_cast<uint32_t>(k);
      std::sort(by_id.begin(), by_id.end(), [&](uint32_t a, uint32_t b) { return members[a] < members[b]; });
    }
    auto found = std::lower_bound(by_id.begin(), by_id.end(), ids[i],
                                  [&](uint32_t k, NodeId id) { return members[k] < id; });
    out[i] = found != by_id.end() && members[*found] == ids[i] ? *found : 0;
  }
}

const std::vector<NodeId>& Database::filed_odd_keys(uint32_t collection) const {
  // The full open's key check, put off to the first lookup of the entry:
  // a member filed outside name/ is odd by its slug alone; the others'
  // payloads are read in file order (persist/member_keys.h).
  const DeferredTopology& d = *deferred_;
  const std::string& name = collections.at(collection).name;
  auto [at, fresh] = d.odd_keys.try_emplace(collection);
  DeferredTopology::OddKeys& odd = at->second;
  if (!fresh && odd.name == name) return odd.ids;
  odd.name = name;
  odd.ids.clear();
  auto filed = d.filed_hash.find(collection);
  std::optional<std::vector<uint64_t>> listed;
  if (filed != d.filed_hash.end()) listed = d.topology.collection_members(filed->second);
  if (!listed) return odd.ids;
  std::vector<MemberKeyCheck::Member> plain;
  plain.reserve(listed->size());
  for (uint64_t id : *listed) {
    std::optional<uint64_t> i = d.topology.find_node(id);
    std::optional<TopoNodeRecord> r = i ? d.topology.node_record(*i) : std::nullopt;
    std::optional<std::string_view> slug = i ? d.topology.slug(*i) : std::nullopt;
    if (!r || !slug) continue;
    if (slug->size() > name.size() && slug->starts_with(name) && (*slug)[name.size()] == '/')
      plain.push_back({r->payload_offset, r->payload_len, collection, id, slug->substr(name.size() + 1), false});
    else
      odd.ids.push_back(id);
  }
  MemberKeyCheck check(std::move(plain), payload_file_length(payloads));
  check.run(payloads);
  for (const MemberKeyCheck::Member& m : check.members())
    if (m.odd) odd.ids.push_back(m.id);
  return odd.ids;
}

bool Database::collection_emptied(uint32_t collection) const {
  // On a paged handle the files' entry alone settles most removals: its
  // members lose at most the nodes the overlay removed or holds, and
  // counting it costs no merge of the member lists.
  if (deferred_) {
    const DeferredTopology& d = *deferred_;
    auto filed = d.filed_hash.find(collection);
    std::optional<uint64_t> listed;
    if (filed != d.filed_hash.end()) listed = d.topology.collection_size(filed->second);
    if (listed && *listed > d.removed.size() + nodes.size()) return false;
  }
  return member_count(collection) == 0;
}

void Database::drop_member_lists() const {
  if (deferred_) deferred_->members.clear();
}

size_t Database::paged_node_count() const {
  const DeferredTopology& d = *deferred_;
  size_t shadowed = 0;
  for (const NodeData& n : nodes.records())
    if (d.topology.find_node(n.id)) ++shadowed;
  return d.topology.node_count() - d.removed.size() - shadowed + nodes.size();
}

std::vector<NodeId> Database::paged_node_ids() const {
  const DeferredTopology& d = *deferred_;
  std::vector<NodeId> out;
  out.reserve(d.topology.node_count() + nodes.size());
  for (uint64_t i = 0; i < d.topology.node_count(); ++i) {
    std::optional<uint64_t> id = d.topology.node_id(i);
    if (id && !d.is_removed(*id) && !nodes.find(*id) && d.topology.slug(i)) out.push_back(*id);
  }
  for (const NodeData& n : nodes.records()) out.push_back(n.id);
  return out;
}

const Topology* Database::deferred_topology() const {
  // The view's lookups merge the files exactly while they are deferred.
  assert((file_layer() != nullptr) == (deferred_ != nullptr));
  return deferred_ ? &deferred_->topology : nullptr;
}

std::optional<uint64_t> Database::filed_collection_hash(int32_t files_index) const {
  if (!deferred_ || files_index < 0) return std::nullopt;
  const DeferredTopology& d = *deferred_;
  const auto i = static_cast<size_t>(files_index);
  if (i >= d.collection_slot.size() || d.topology.collection_names()[i].empty()) return std::nullopt;
  const uint32_t c = d.collection_slot[i];
  if (c == kNoCollection) return seahash(d.topology.collection_names()[i]);
  return collections.at(c).hash;
}

namespace {

// A node the overlay holds, taken out of the maps so that it can go back
// on top of the files' nodes.
struct OverlayNode {
  std::string slug;
  PayloadLocation at;
  std::optional<SpatialMeta> spatial;
};

}  // namespace

Status Database::load_deferred_topology() {
  if (!deferred_) return {};
  if (TEST_refuse_topology_load) {
    ++TEST_topology_loads_refused;
    return make_error("quendal: a test refused the load of a paged handle's files");
  }
  // The overlay's nodes leave the maps, collection by collection in member
  // order, and return after the files' nodes exactly as the log replay of
  // a full open puts them: a node the files hold moves to the end of its
  // collection's list. Nothing else of the overlay is in the maps: every
  // write but a put or a removal loads first.
  // The in-memory field indexes file the files' members under their node
  // index; the load gives every member a new slot, so they come out now
  // and go back under the loaded slots.
  std::vector<HeldFieldIndex> held = hold_field_indexes();
  std::vector<NodeId> order;
  order.reserve(nodes.size());
  for (uint32_t c = 1; c < collections.count(); ++c)
    collections.at(c).for_each_member([&](NodeId id) { order.push_back(id); });
  for (const NodeData& n : nodes.records())
    if (n.collection == kNoCollection) order.push_back(n.id);
  std::vector<OverlayNode> overlay;
  overlay.reserve(order.size());
  for (NodeId id : order) {
    NodeData n;
    if (!nodes.take(id, n)) continue;
    std::optional<SpatialMeta> spatial;
    if (auto s = spatial_metas.find(id); s != spatial_metas.end()) spatial = s->second;
    overlay.push_back({std::string(slug_of(n)), {n.payload_offset, n.payload_len}, spatial});
    if (n.collection != kNoCollection) {
      collections.at(n.collection).odd_keys.erase(id);
      leave_collection(n.collection, n.member_pos);
    }
  }
  // The edge writes made on the files so far are in the store's lists; the
  // load puts the files' edges first and the store's after them, as the
  // merged reads listed them, and leaves out the pairs taken over.
  AdjacencyLists overlay_lists = std::exchange(edges.adjacency, {});
  const DeferredTopology& files = *deferred_;
  Status loaded = load_topology(
      *this, files.topology, KeyCheck::Read,
      [&](NodeId from, uint64_t type_hash) { return files.is_taken(from, type_hash); }, files.collection_slot);
  if (!loaded.ok()) {
    edges.adjacency = std::move(overlay_lists);
    for (const OverlayNode& n : overlay) (void)restore_stored_node(n.slug, n.at, n.spatial);
    put_back_field_indexes(std::move(held));
    return loaded;
  }
  edges.adjacency.append_all(overlay_lists);
  // The load read every member's `_key`, so the key lookup is exact again
  // wherever the files' members allow it.
  for (uint32_t c : deferred_->collection_slot)
    if (c != kNoCollection) collections.at(c).keys_unchecked = false;
  std::unique_ptr<DeferredTopology, DeferredTopologyDeleter> done = std::move(deferred_);
  sync_file_layer();
  // The files' nodes the overlay removed (none has a newer record), then
  // the overlay's nodes. Their edges of the files left at the removal (their
  // pairs were taken over and emptied); what the store lists for them now
  // was linked after it and stays, as a full open keeps it.
  for (NodeId id : done->removed) {
    if (!take_node_record(id, false)) continue;
    update_spatial(id, std::nullopt);
  }
  for (const OverlayNode& n : overlay) (void)restore_stored_node(n.slug, n.at, n.spatial);
  // Restore's field-index steps ran at the open; what is left is the
  // records of the images, and those of indexes held above are stale.
  std::erase_if(done->work.btree_records, [&](const SnapBtree& record) {
    return std::any_of(held.begin(), held.end(), [&](const HeldFieldIndex& h) {
      return h.collection_hash == record.collection_hash && h.field == record.field;
    });
  });
  finish_restore(std::move(done->work));
  prefer_field_index_images();
  put_back_field_indexes(std::move(held));
  if (done->indexes) {
    // The parts run over the overlay already cover these nodes.
    OpenReport unused;
    rebuild_spatial_grid();
    if (!done->text_ready) open_text_indexes(*this, directory, *done->indexes, unused);
    if (!done->vectors_ready) open_vector_graphs(*this, *done->indexes);
  }
  return {};
}

Status Database::ready_overlay_indexes(bool text, bool vectors, bool spatial) {
  if (!deferred_) return {};
  if (spatial && !deferred_->spatial_ready) {
    rebuild_spatial_grid();
    deferred_->spatial_ready = true;
    drop_file_pages();
  }
  if ((!text || deferred_->text_ready) && (!vectors || deferred_->vectors_ready)) return {};
  // Without the open's index mode (only while the log replays) the load
  // runs the whole step.
  if (!deferred_->indexes) return load_deferred_topology();
  const IndexOpenMode& mode = *deferred_->indexes;
  if (text && !deferred_->text_ready) {
    OpenReport unused;
    open_text_indexes(*this, directory, mode, unused);
    deferred_->text_ready = true;
  }
  if (vectors && !deferred_->vectors_ready) {
    open_vector_graphs(*this, mode);
    deferred_->vectors_ready = true;
  }
  return {};
}

std::vector<std::pair<NodeId, SpatialMeta>> Database::paged_spatial_items() const {
  // The files' nodes that no write touched, in file order, then the node
  // map's.
  const DeferredTopology& d = *deferred_;
  std::vector<std::pair<NodeId, SpatialMeta>> items;
  for (uint64_t i = 0; i < d.topology.node_count(); ++i) {
    std::optional<uint64_t> id = d.topology.node_id(i);
    if (!id || d.is_removed(*id) || nodes.find(*id)) continue;
    if (std::optional<SpatialMeta> m = topology_node_spatial(*this, d.topology, i)) items.emplace_back(*id, *m);
  }
  for (const NodeData& n : nodes.records())
    if (const SpatialMeta* m = spatial_meta(n.id)) items.emplace_back(n.id, *m);
  return items;
}

std::optional<SpatialMeta> Database::node_spatial_meta(NodeId id) const {
  if (nodes.find(id) || !deferred_) {
    const SpatialMeta* m = spatial_meta(id);
    return m ? std::optional<SpatialMeta>(*m) : std::nullopt;
  }
  const DeferredTopology& d = *deferred_;
  if (d.is_removed(id)) return std::nullopt;
  std::optional<uint64_t> i = d.topology.find_node(id);
  if (!i) return std::nullopt;
  return topology_node_spatial(*this, d.topology, *i);
}

bool Database::has_field_index(uint64_t collection_hash) const {
  if (!btree_indexes.of_collection(collection_hash).empty()) return true;
  for (uint64_t hash : field_index_files.collections())
    if (hash == collection_hash) return true;
  if (!deferred_) return false;
  for (const SnapBtree& record : deferred_->work.btree_records)
    if (record.collection_hash == collection_hash) return true;
  for (const auto& [collection, field] : deferred_->work.btree_rebuilds)
    if (seahash(collection) == collection_hash) return true;
  return false;
}

bool Database::overlay_keeps_indexes() const {
  // The text indexes are built over the merged view, and their upkeep
  // reads a node's old text from whichever layer holds it
  // (read_old_text). The grid's upkeep needs no old state, once the grid
  // covers both layers.
  if (text_ && !text_->empty() && !deferred_->text_ready) return false;
  return !spatial_grid || deferred_->spatial_ready;
}

bool Database::overlay_takes_put(NodeId id, std::optional<std::string_view> collection) const {
  // Indexes the overlay cannot keep in step need the files loaded first.
  if (!overlay_keeps_indexes()) return false;
  // The field indexes file the files' members under their node index
  // (field_index_images.cpp), which fits a slot below kFiledSlot nodes.
  if (filed_slots_fit()) return true;
  if (collection && has_field_index(seahash(*collection))) return false;
  NodeRef old = resolve_node(id);
  return !old || old->collection == kNoCollection || !has_field_index(collections.at(old->collection).hash);
}

Status Database::ready_for_put(NodeId id, std::optional<std::string_view> collection) {
  if (!deferred_) return {};
  if (!overlay_takes_put(id, collection)) return load_deferred_topology();
  // The index files saved with the checkpoint no longer match the nodes.
  note_nodes_changed();
  drop_member_lists();
  return {};
}

Status Database::ready_for_remove(NodeId id) {
  if (!files_hold(id)) return {};
  // Indexes the overlay cannot keep in step need the files loaded first.
  bool takes = overlay_keeps_indexes();
  if (takes && !filed_slots_fit()) {
    NodeRef filed = paged_node(id);
    const NodeData* shadow = nodes.find(id);
    for (uint32_t c : {filed ? filed->collection : kNoCollection, shadow ? shadow->collection : kNoCollection})
      if (c != kNoCollection && has_field_index(collections.at(c).hash)) takes = false;
  }
  if (!takes) return load_deferred_topology();
  // Its edges in the files come into memory, to leave with it.
  QD_TRY(take_topology_edges_of(id));
  note_nodes_changed();
  drop_member_lists();
  return {};
}

void Database::drop_file_pages() const {
  if (deferred_) deferred_->topology.drop_resident();
}

bool Database::filed_slots_fit() const { return deferred_->topology.node_count() <= kFiledSlot; }

bool Database::files_hold(NodeId id) const {
  return deferred_ && !deferred_->is_removed(id) && deferred_->topology.find_node(id).has_value();
}

void Database::forget_filed_member(NodeId id) {
  std::optional<uint64_t> i = deferred_->topology.find_node(id);
  std::optional<TopoNodeRecord> r = i ? deferred_->topology.node_record(*i) : std::nullopt;
  if (!r || r->collection < 0 || static_cast<size_t>(r->collection) >= deferred_->collection_slot.size()) return;
  const uint32_t c = deferred_->collection_slot[static_cast<size_t>(r->collection)];
  if (c != kNoCollection && collection_emptied(c)) collections.at(c).named = false;
}

void Database::note_removal(NodeId id) {
  deferred_->removed.insert(id);
  drop_member_lists();
}

void Database::note_nodes_changed() {
  if (deferred_ && deferred_->indexes) deferred_->indexes->nodes_changed = true;
}

void Database::forget_removal(NodeId id) {
  if (!deferred_) return;
  deferred_->removed.erase(id);
  drop_member_lists();
}

bool Database::defer_index_step(const IndexOpenMode& mode) {
  if (!deferred_) return false;
  deferred_->indexes = mode;
  return true;
}

void Database::prefer_field_index_images() {
  if (field_index_files.empty()) return;
  std::vector<std::pair<uint64_t, std::string>> imaged;
  btree_indexes.for_each([&](uint64_t hash, std::string_view field, const OrderedIndex&) {
    if (field_index_files.contains(hash, field)) imaged.emplace_back(hash, std::string(field));
  });
  for (const auto& [hash, field] : imaged) btree_indexes.erase(hash, field);
}

std::optional<PayloadLocation> Database::paged_payload_location(NodeId id) const {
  if (!files_hold(id)) return std::nullopt;
  const Topology& files = deferred_->topology;
  std::optional<uint64_t> i = files.find_node(id);
  if (!i) return std::nullopt;
  std::optional<TopoNodeRecord> record = files.node_record(*i);
  if (!record) return std::nullopt;
  return PayloadLocation{record->payload_offset, record->payload_len};
}

}  // namespace quendal
