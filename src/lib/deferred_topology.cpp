// The Database side of a deferred topology (see deferred_topology.h).
#include "lib/deferred_topology.h"

#include <string>
#include <utility>
#include <vector>

#include "lib/database.h"
#include "lib/topology_files.h"

namespace quendal {

void DeferredTopologyDeleter::operator()(DeferredTopology* deferred) const { delete deferred; }

void Database::defer_topology(std::unique_ptr<DeferredTopology, DeferredTopologyDeleter> deferred) {
  deferred_ = std::move(deferred);
}

const Topology* Database::deferred_topology() const { return deferred_ ? &deferred_->topology : nullptr; }

Status Database::load_deferred_topology() {
  if (!deferred_) return {};
  QD_TRY(load_topology(*this, deferred_->topology));
  std::unique_ptr<DeferredTopology, DeferredTopologyDeleter> done = std::move(deferred_);
  finish_restore(std::move(done->work));
  prefer_field_index_images();
  return {};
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
