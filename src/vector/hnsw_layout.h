// The search image of one HNSW graph over its field's vector store: what
// the k-nearest search walks instead of the graph's id-keyed lists. The
// image numbers each node by its row in the store (vector_store.h) and
// reads the vectors, and their norms, in the store's rows where they are:
// it holds links, not vectors. Each node also gets its rank in ascending
// NodeId order, so that comparing ranks breaks distance ties exactly as
// comparing ids does. A node's layer-0 list is a fixed-stride slot (count
// first), and its lists above layer 0 sit in one packed array. Links that
// a search would pass over anyway (to a node outside the graph, without a
// vector, or without a list at that layer) are left out, so the walk finds
// exactly the nodes, distances and order that the walk over the graph
// finds.
//
// The image is valid for one state of the graph and of the store. The
// graph's slot (HnswLayoutSlot in hnsw_graph.h) keeps the image with the
// store's version and drops it when the graph changes; a search that finds
// it stale uses the graph itself, and the image is built again once enough
// searches have run since the last change to pay for it. Graphs with a
// node whose vector is no row of the store (a vector of another length),
// and graphs whose entry point has no image, are always searched on the
// graph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vector/hnsw_graph.h"
#include "vector/vector_store.h"

namespace quendal {

struct HnswLayout {
  size_t n = 0;    // the store's rows: slots of the arrays below
  size_t dim = 0;  // floats per row
  // The store the image reads; its rows, their ids and norms.
  const VectorStore* store = nullptr;
  const float* rows = nullptr;
  const NodeId* ids = nullptr;
  // Row r's place in ascending NodeId order among the image's nodes
  // (UINT32_MAX for a row that is no node of the image).
  std::vector<uint32_t> rank;
  // Layer 0: slot r at r * stride0 holds the count, then the links.
  std::vector<uint32_t> links0;
  size_t stride0 = 0;
  // Layers above 0: row r's lists are upper_lists[upper_first[r] ...
  // upper_first[r + 1]), one per layer from 1 up; list j spans
  // upper_links[upper_offsets[j] ... upper_offsets[j + 1]).
  std::vector<uint32_t> upper_first;
  std::vector<uint32_t> upper_offsets;
  std::vector<uint32_t> upper_links;
  uint32_t entry = 0;
  uint64_t entry_top = 0;  // the level the descent starts from
  size_t longest_list = 0;  // on any layer

  const float* vec(uint32_t r) const { return rows + size_t(r) * dim; }
  const uint32_t* list0(uint32_t r) const { return links0.data() + size_t(r) * stride0; }
  // Row r's list at layer >= 1 as [first, last); empty when it has none.
  std::pair<const uint32_t*, const uint32_t*> upper(uint32_t r, uint64_t layer) const {
    uint64_t lists = upper_first[r + 1] - upper_first[r];
    if (layer == 0 || layer > lists) return {nullptr, nullptr};
    size_t j = upper_first[r] + layer - 1;
    return {upper_links.data() + upper_offsets[j], upper_links.data() + upper_offsets[j + 1]};
  }
  // The links and ranks; the vectors are the store's.
  size_t memory_bytes() const;
};

// The image of (graph, store), or null when it cannot serve: a node of the
// graph whose vector is no row of the store, an entry point without a list
// or a vector, more than 2^32 - 2 rows, or a layer-0 list far longer than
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
