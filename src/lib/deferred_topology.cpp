// The Database side of a deferred topology (see deferred_topology.h).
#include "lib/deferred_topology.h"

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
  return {};
}

bool Database::contains_node(NodeId id) const {
  if (nodes.find(id)) return true;
  return deferred_ && deferred_->topology.find_node(id).has_value();
}

}  // namespace quendal
