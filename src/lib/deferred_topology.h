// The topology a paged open keeps mapped instead of loading, and the
// in-memory overlay over it. The node map, the collections and the edge
// store hold only what changed since the files were written; the node
// lookups (Database::resolve_node, payload_location, contains_node,
// collection_members, all_node_ids, node_count) ask the node map first,
// then the files, skipping the files' nodes the overlay removed. Member
// lists merge the two layers in the order of a full open that replayed
// the same writes: the files' members no write touched, then the node
// map's. The edge rows of one node (lib/edge_listing.h) read the files'
// adjacency. Whatever needs more (graph queries and steps, the text,
// vector and spatial indexes, statements, edge writes, compaction) first
// loads the files into the maps, exactly as an open that loads them at
// once would have, and drops the mapping: the name says that loading is
// put off, never that the overlay is a cache.
//
// Invariants while a topology is deferred:
//   (1) the maps hold nothing of the files but the collection table's
//       entries of their collections (interned at the deferral, so that a
//       record decoded from the files shares the table's indexes);
//   (2) the only writes applied are puts and removals of nodes the files
//       do not hold (Database::ready_for_put, ready_for_remove), none of
//       them into a collection with a field index, and none with a text
//       index or the spatial grid present (they are built at the load);
//   (3) `removed` names only ids the files hold;
//   (4) the load takes the overlay's nodes out, loads the files, and puts
//       them back in member order, as the log replay of a full open would.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "lib/open_indexes.h"
#include "lib/restore.h"
#include "storage/topology/topology.h"

namespace quendal {

struct DeferredTopology {
  Topology topology;
  // What restore left for after the load (field indexes, rebuilds).
  RestoreWork work;
  // The open's index step, run once the topology is loaded.
  std::optional<IndexOpenMode> indexes;
  // The collection table index of each dict.bin collection (kNoCollection
  // for a name the table could not take), interned when the files were
  // deferred so that records decoded from the files share the table's
  // indexes with those of the node map.
  std::vector<uint32_t> collection_slot;
  // Ids of the files' nodes removed through the handle and not put again.
  std::unordered_set<NodeId> removed;

  bool is_removed(NodeId id) const { return !removed.empty() && removed.contains(id); }
};

}  // namespace quendal
