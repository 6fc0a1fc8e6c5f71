// The Database side of a deferred topology (see deferred_topology.h).
#include "lib/deferred_topology.h"

#include <string>
#include <utility>
#include <vector>

#include "lib/database.h"
#include "lib/database_open.h"
#include "lib/topology_files.h"

namespace quendal {

void DeferredTopologyDeleter::operator()(DeferredTopology* deferred) const { delete deferred; }

void Database::defer_topology(std::unique_ptr<DeferredTopology, DeferredTopologyDeleter> deferred) {
  deferred_ = std::move(deferred);
  register_topology_types();
}

const Topology* Database::deferred_topology() const { return deferred_ ? &deferred_->topology : nullptr; }

namespace {

// Appends every list of `overlay` to the list of the same node in `lists`.
void append_lists(IdMap<EdgeStore::AdjList>& lists, const IdMap<EdgeStore::AdjList>& overlay) {
  overlay.for_each([&](uint64_t node, const EdgeStore::AdjList& entries) {
    EdgeStore::AdjList& list = lists[node];
    list.insert(list.end(), entries.begin(), entries.end());
  });
}

}  // namespace

Status Database::load_deferred_topology() {
  if (!deferred_) return {};
  // The edge writes made on the files so far are in the store's lists; the
  // load puts the files' edges first and the store's after them, as the
  // merged reads listed them, and leaves out the pairs taken over.
  IdMap<EdgeStore::AdjList> overlay_out = std::exchange(edges.forward, {});
  IdMap<EdgeStore::AdjList> overlay_in = std::exchange(edges.reverse, {});
  const DeferredTopology& files = *deferred_;
  Status loaded = load_topology(*this, files.topology, KeyCheck::Read,
                                [&](NodeId from, uint64_t type_hash) { return files.is_taken(from, type_hash); });
  if (!loaded.ok()) {
    edges.forward = std::move(overlay_out);
    edges.reverse = std::move(overlay_in);
    return loaded;
  }
  append_lists(edges.forward, overlay_out);
  append_lists(edges.reverse, overlay_in);
  std::unique_ptr<DeferredTopology, DeferredTopologyDeleter> done = std::move(deferred_);
  finish_restore(std::move(done->work));
  prefer_field_index_images();
  if (done->indexes) {
    OpenReport unused;
    open_indexes(*this, directory, *done->indexes, unused);
  }
  return {};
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

bool Database::contains_node(NodeId id) const {
  if (nodes.find(id)) return true;
  return deferred_ && deferred_->topology.find_node(id).has_value();
}

}  // namespace quendal
