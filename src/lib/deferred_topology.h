// The topology a paged open keeps mapped instead of loading. A paged open
// of a compacted database whose log replays only edge writes has no need
// for the node map at first: the lookups of one node (its payload, whether
// it exists) and every edge read and write answer from the mapped files,
// which the open maps without reading. Everything else (queries,
// statements, node writes, node counts and listings, compaction, the
// replay of a node entry) first loads the files into the maps, exactly as
// an open that loads them at once would have, and drops the mapping.
//
// The edges are an overlay already: the edge writes run on a deferred
// topology without loading it (lib/edge_overlay.cpp). A write that needs
// the edges of one (source, type) pair in memory takes the pair over: its
// edges are copied from the files into the edge store and the pair is
// recorded in `taken`, after which the files' entries of that pair are
// skipped in both directions. Every edge read merges the files' entries
// with the edge store's (Database::out_edges).
//
// Invariants while a topology is deferred:
//   (1) the node map and the collections hold nothing of the files:
//       restore ran without nodes and left no edge record for after the
//       load (an open with such records loads at once);
//   (2) no node write has run: every node write path loads first;
//   (3) an edge of the files is in the edge store exactly when its
//       (source, type) pair is in `taken`, and is then seen only there;
//   (4) every type name of the files is in the edge store's name table.
// So a lookup that finds a node in the files finds all there is of it,
// and a load that skips the taken pairs and puts the store's entries after
// the files' gives the lists the merged reads gave.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <utility>

#include "lib/open_indexes.h"
#include "lib/restore.h"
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
};

}  // namespace quendal
