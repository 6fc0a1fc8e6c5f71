// The search image of one HNSW graph and its field's vectors: what the
// k-nearest search walks instead of the graph's id-keyed lists and the
// store's id-keyed vectors. Every node of the graph that has a list and a
// vector gets a dense index, in ascending NodeId order, so that comparing
// dense indexes breaks distance ties exactly as comparing ids does; its
// vector is one row of a contiguous, aligned matrix; its layer-0 list is a
// fixed-stride slot (count first), and its lists above layer 0 sit in one
// packed array. Links that a search would pass over anyway (to a node
// outside the graph, without a vector, or without a list at that layer)
// are left out, so the walk finds exactly the nodes, distances and order
// that the walk over the graph finds.
//
// The image is a copy: it is valid for one state of the graph and of the
// store. The graph's slot (HnswLayoutSlot in hnsw_graph.h) keeps the image
// with the store's version and drops it when the graph changes; a search
// that finds it stale uses the graph itself, and the image is built again
// once enough searches have run since the last change to pay for it.
// Fields whose vectors differ in length, and graphs whose entry point has
// no image, are always searched on the graph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vector/hnsw_graph.h"
#include "vector/vector_rows.h"
#include "vector/vector_store.h"

namespace quendal {

struct HnswLayout {
  size_t n = 0;
  size_t dim = 0;
  std::vector<NodeId> ids;  // dense index -> NodeId, ascending
  // Row i holds the vector of dense index i; rows start `row` floats apart
  // (dim rounded up to 16, so every row starts on a 64-byte line); a large
  // matrix asks for huge pages, as the walk jumps between rows at random.
  std::unique_ptr<float[], FreeDeleter> vectors;
  size_t row = 0;
  // Layer 0: slot i at i * stride0 holds the count, then the links.
  std::vector<uint32_t> links0;
  size_t stride0 = 0;
  // Layers above 0: node i's lists are upper_lists[upper_first[i] ...
  // upper_first[i + 1]), one per layer from 1 up; list j spans
  // upper_links[upper_offsets[j] ... upper_offsets[j + 1]).
  std::vector<uint32_t> upper_first;
  std::vector<uint32_t> upper_offsets;
  std::vector<uint32_t> upper_links;
  uint32_t entry = 0;
  uint64_t entry_top = 0;  // the level the descent starts from
  size_t longest_list = 0;  // on any layer

  const float* vec(uint32_t i) const { return vectors.get() + i * row; }
  const uint32_t* list0(uint32_t i) const { return links0.data() + i * stride0; }
  // Node i's list at layer >= 1 as [first, last); empty when it has none.
  std::pair<const uint32_t*, const uint32_t*> upper(uint32_t i, uint64_t layer) const {
    uint64_t lists = upper_first[i + 1] - upper_first[i];
    if (layer == 0 || layer > lists) return {nullptr, nullptr};
    size_t j = upper_first[i] + layer - 1;
    return {upper_links.data() + upper_offsets[j], upper_links.data() + upper_offsets[j + 1]};
  }
  size_t memory_bytes() const;
};

// The image of (graph, store), or null when it cannot serve: vectors of
// different lengths among the graph's nodes, an entry point without a list
// or a vector, more than 2^32 - 2 nodes, or a layer-0 list far longer than
// the graph's limit.
std::shared_ptr<const HnswLayout> make_hnsw_layout(const HnswGraph& graph, const VectorStore& store);

// The graph's image for this store when it is current, built now when the
// graph has been searched often enough since its last change; null when
// the search should walk the graph itself. Safe to call from several
// readers at once.
std::shared_ptr<const HnswLayout> hnsw_layout_for(const HnswGraph& graph, const VectorStore& store);

// What the graph's slot holds (HnswLayoutSlot in hnsw_graph.h).
struct HnswLayoutCache {
  std::mutex lock;
  std::shared_ptr<const HnswLayout> layout;
  const VectorStore* store = nullptr;
  uint64_t store_version = 0;
  // The image cannot serve this state (make_hnsw_layout said so).
  bool unusable = false;
  // Searches since the graph or the store last changed.
  uint64_t searches = 0;
  void clear();
};

}  // namespace quendal
