// Vectors attached to nodes by field name. Each field name that holds
// vectors has one VectorStore, a map from NodeId to a list of 32-bit
// floats. A list may have any length, zero included; nothing ties the
// lengths of one field's vectors together, and nothing ties a vector to a
// stored node: a vector may be stored under a key that has no node. The
// write paths refuse non-finite values before they store, so every stored
// value is finite.
//
// The store is also the vector map of the HNSW routines: they look a
// node's vector up here by id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "common/id_map.h"
#include "common/result.h"
#include "vector/cache_slot.h"

namespace quendal {

using NodeId = uint64_t;

struct VectorRowsCache;  // vector_rows.h

// A number no other state of any store in the process has had.
uint64_t next_vector_store_version();

class VectorStore {
 public:
  // Stores `data` under id, replacing an earlier vector.
  void set(NodeId id, std::vector<float> data) {
    vectors_[id] = std::move(data);
    version_ = next_vector_store_version();
  }
  const std::vector<float>* find(NodeId id) const { return vectors_.find(id); }
  bool erase(NodeId id) {
    bool erased = vectors_.erase(id);
    if (erased) version_ = next_vector_store_version();
    return erased;
  }
  // Changes with every set and erase: search images of the store's
  // vectors are valid for one version.
  uint64_t version() const { return version_; }
  // Where the store's row image (vector_rows.h) is kept; null only in a
  // moved-from store.
  VectorRowsCache* rows_cache() const { return rows_.cache(); }
  size_t size() const { return vectors_.size(); }
  bool empty() const { return vectors_.empty(); }
  template <typename F>
  void for_each(F&& f) const { vectors_.for_each(f); }
  // The id table's slots times an entry's size, plus every vector's
  // capacity in floats times 4.
  size_t memory_bytes() const;

 private:
  IdMap<std::vector<float>> vectors_;
  uint64_t version_ = next_vector_store_version();
  mutable CacheSlot<VectorRowsCache> rows_;
};

// The refusal of a vector with a NaN or infinite component, which no
// stored form can carry: "invalid value: non-finite number in vector '{field}'".
Status check_finite_vector(std::string_view field, std::span<const float> data);

// A copy of the vector stored under id; none when there is none.
std::optional<std::vector<float>> vector_store_get(const VectorStore& store, NodeId id);

// The Cosine distance from `query` to the vector stored under id, with the
// id; none when there is none.
std::optional<std::pair<NodeId, float>> cosine_distance_to(const VectorStore& store,
                                                           std::span<const float> query, NodeId id);

// The stores of a database by field name (exact bytes).
using VectorStores = std::map<std::string, VectorStore, std::less<>>;

}  // namespace quendal
