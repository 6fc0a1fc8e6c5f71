// Memory services of the Database: trim_memory gives back spare capacity
// without changing any answer, reclaim_payloads gives back the bytes of
// replaced and removed payloads of an in-memory store, and memory_report
// estimates the bytes each structure holds, by capacity (a table that has
// never allocated counts 0).
//
// The in-memory payload store only appends, so every put over a node and
// every removal leaves dead bytes behind. The node records are the only
// holders of payload offsets from one call to the next (a query reads
// them afresh, result rows own their text, and a paged handle's or a
// directory's payloads are in files), and the node map keeps the sum of
// their lengths, so the dead bytes are known at every write for the cost
// of a subtraction. Reclaiming copies the live payloads into a fresh store
// and points each record at its copy; the old chunks are freed.
#include <cassert>

#include "common/large_alloc.h"
#include "lib/database.h"
#include "lib/text_indexes.h"
#include "storage/collections.h"
#include "storage/index/btree_indexes.h"
#include "storage/index/ordered_index.h"
#include "storage/payload_store.h"
#include "vector/hnsw_graph.h"
#include "vector/vector_store.h"

namespace quendal {

void Database::trim_memory() {
  // Member lists drop their dead slots first (their indexes follow, slot
  // for slot), so that cutting them to length releases everything spare.
  for (uint32_t c = 1; c < collections.count(); ++c) {
    const Collection& collection = collections.at(c);
    if (collection.members.size() == collection.live) continue;
    squeeze_index_slots(c);
    collections.compact(c, nodes);
  }
  collections.shrink_to_fit();
  nodes.shrink_to_fit();
  btree_indexes.for_each([&](uint64_t, std::string_view, OrderedIndex& index) { index.shrink(member_slots()); });
  btree_indexes.shrink_to_fit();
  // Freed huge-page blocks kept for reuse go back to the system.
  release_cached_blocks();
}

void Database::reclaim_payloads() {
  const MemoryPayloads* held = payloads.memory();
  // A paged handle's files address payloads too, which no record here
  // would carry over.
  if (held == nullptr || deferred_ || held->size() == nodes.payload_bytes()) return;
  MemoryPayloads live;
  nodes.move_payloads(*held, live);
  // Requires: the records' lengths add up to what they hold.
  assert(live.size() == nodes.payload_bytes());
  payloads.replace_memory(std::move(live));
}

void Database::reclaim_payloads_when_due() {
  const MemoryPayloads* held = payloads.memory();
  if (held == nullptr || deferred_) return;
  const uint64_t live = nodes.payload_bytes();
  // Requires: every record's payload lies in the store.
  assert(held->size() >= live);
  const uint64_t dead = held->size() - live;
  if (dead > live && dead > kReclaimFloorBytes) reclaim_payloads();
}

std::vector<MemoryItem> Database::memory_report() const {
  uint64_t vector_bytes = 0;
  for (const auto& [field, store] : vectors) vector_bytes += store.memory_bytes();

  const uint64_t adjacency = edges.adjacency.memory_bytes();

  uint64_t bm25_bytes = 0;
  if (text_)
    for (const auto& [field, index] : text_->bm25) bm25_bytes += index.memory_bytes();
  uint64_t graph_bytes = 0;
  for (const auto& [field, graph] : hnsw_graphs) graph_bytes += graph.memory_bytes();

  // No 8-bit codes or compact vector indexes are ever built, so they
  // count 0.
  return {
      {"nodes.map (NodeData inline)", nodes.table_bytes()},
      {"nodes.strings (slug+collection heap)", nodes.slug_bytes() + collections.name_bytes()},
      {"collections", collections.memory_bytes()},
      {"vector_store (id index + mmap)", vector_bytes},
      {"hnsw_graph (fat)", graph_bytes},
      {"int8_codes (fat)", 0},
      {"compact_index (disk-first CSR)", 0},
      {"bm25_index (in-RAM postings)", bm25_bytes},
      {"edge_adjacency", adjacency},
      {"_sizeof NodeData", sizeof(NodeData)},
  };
}

}  // namespace quendal
