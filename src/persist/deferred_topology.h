// The topology a paged open keeps mapped instead of loading, and the
// in-memory overlay over it. The node map, the collections and the edge
// store hold only what changed since the files were written.
//
// Nodes: the lookups (Database::resolve_node, payload_location,
// contains_node, collection_members, all_node_ids, node_count) ask the
// node map first, then the files, skipping the files' nodes the overlay
// removed. Member lists merge the two layers in the order of a full open
// that replayed the same writes: the files' members no write touched,
// then the node map's.
//
// Edges (persist/edge_overlay.cpp): a write that needs the edges of one
// (source, type) pair in memory takes the pair over: its edges are copied
// from the files into the edge store and the pair is recorded in `taken`,
// after which the files' entries of that pair are skipped in both
// directions. Every edge read merges the files' entries with the edge
// store's (Database::out_edges). Removing a node of the files first takes
// over every pair of its edges, so that they leave with it.
//
// The open's index step waits for the load too, in parts: the text
// indexes, the HNSW graphs and the spatial grid are brought up over the
// merged view when a query or bm25_search first needs them
// (ready_overlay_indexes), the files staying mapped; the builds read the
// files' payloads and summaries through the merged lookups. MATCH's
// distance filter reads the files' summaries (Database::node_spatial_meta).
//
// Node writes keep the text indexes built over the merged view in step,
// reading a node's old text from whichever layer holds it. Whatever needs
// more (the statements persist/overlay_statements.h names) first loads the
// files into the maps, exactly as an open that loads them at once would
// have, and drops the mapping: the name says that loading is put off. A
// test switch (Database::TEST_refuse_topology_load) makes every load fail,
// so that tests prove a call ran over the overlay.
//
// Member lists: the merged list of a collection is decoded from the files
// once and kept (`members`) until the next node write through the overlay
// (or a re-base, which starts a new DeferredTopology), so that member
// counts and member ranks cost a lookup instead of a pass over the files.
// A compaction writes the files and the overlay as they are where it can,
// then maps the new files under an empty overlay (persist/paged_checkpoint.cpp).
//
// Invariants while a topology is deferred:
//   (1) the maps hold nothing of the files but the collection table's
//       entries of their collections (interned at the deferral, so that a
//       record decoded from the files shares the table's indexes) and the
//       edges of the pairs in `taken`;
//   (2) the only node writes applied are puts, removals and a statement's
//       rewrite of a files' node in place (Database::ready_for_put,
//       ready_for_remove, adopt_filed_node), none with a text index
//       or a spatial grid not built over the merged view; the field
//       indexes hold the files' members under filed slots
//       (persist/field_index_images.cpp), and the first write to such a
//       member takes its files' record out of them;
//   (3) `removed` names only ids the files hold, and every pair of their
//       edges in the files is in `taken`;
//   (4) an edge of the files is in the edge store exactly when its
//       (source, type) pair is in `taken`, and is then seen only there;
//   (5) every type name of the files is in the edge store's name table.
// The load takes the overlay's nodes out, loads the files without the
// taken pairs, puts the store's edges after the files', removes the
// removed ids, and puts the overlay's nodes back in member order, as the
// log replay of a full open would; the in-memory field indexes go back
// under the loaded slots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "persist/open_indexes.h"
#include "persist/restore.h"
#include "storage/topology/topology.h"

namespace quendal {

struct DeferredTopology {
  Topology topology;
  // What restore left for after the load (field indexes, rebuilds).
  RestoreWork work;
  // The open's index step, run once the topology is loaded.
  std::optional<IndexOpenMode> indexes = std::nullopt;

  struct PairHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& p) const {
      return std::hash<uint64_t>()(p.first * 0x9E3779B97F4A7C15ull ^ p.second);
    }
  };
  // The (source, type hash) pairs taken over by the edge store.
  std::unordered_set<std::pair<uint64_t, uint64_t>, PairHash> taken = {};
  // The number of the files' edges not taken over; counted at the first
  // edge count, then lowered as pairs are taken.
  mutable std::optional<uint64_t> file_edges = std::nullopt;

  bool is_taken(uint64_t from, uint64_t type_hash) const {
    return !taken.empty() && taken.contains({from, type_hash});
  }
  // The collection table index of each dict.bin collection (kNoCollection
  // for a name the table could not take), interned when the files were
  // deferred so that records decoded from the files share the table's
  // indexes with those of the node map.
  std::vector<uint32_t> collection_slot = {};
  // The other way: the hash the files list the members of a table entry
  // under, for each entry interned at the deferral. RENAME TABLE files an
  // entry under a new hash and name while its files' members stay listed
  // under the old one; an entry made later has no members in the files.
  std::unordered_map<uint32_t, uint64_t> filed_hash = {};
  // Ids of the files' nodes removed through the handle and not put again.
  std::unordered_set<NodeId> removed = {};

  bool is_removed(NodeId id) const { return !removed.empty() && removed.contains(id); }

  // Which parts of the open's index step ran over the overlay (they are
  // not run again at the load).
  bool text_ready = false;
  bool vectors_ready = false;
  // The spatial grid was built over the merged view; the upkeep of node
  // writes keeps it so, whichever layer the node was in.
  bool spatial_ready = false;

  // A collection's merged member list as last decoded, and (built at the
  // first rank asked for) its positions in the order of their ids.
  struct Members {
    std::vector<NodeId> ids;
    std::vector<uint32_t> by_id = {};
  };
  // By collection table index; emptied by every node write to the overlay.
  mutable std::unordered_map<uint32_t, Members> members = {};

  // The files' members of a collection that a `_key` lookup cannot find
  // by slug (Database::filed_odd_keys), as found under `name`: the files
  // never change, and a RENAME TABLE changes the name they are judged by.
  // A write through the overlay leaves them; the lookups read the `_key`
  // of each through the merged view.
  struct OddKeys {
    std::string name;
    std::vector<NodeId> ids;
  };
  mutable std::unordered_map<uint32_t, OddKeys> odd_keys = {};
};

}  // namespace quendal
