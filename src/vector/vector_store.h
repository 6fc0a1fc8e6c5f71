// Vectors attached to nodes by field name. Each field name that holds
// vectors has one VectorStore, a map from NodeId to a list of 32-bit
// floats. A list may have any length, zero included; nothing ties the
// lengths of one field's vectors together, and nothing ties a vector to a
// stored node: a vector may be stored under a key that has no node. The
// write paths refuse non-finite values before they store, so every stored
// value is finite.
//
// The store is also the vector map of the HNSW routines: they look a
// node's vector up here by id, and the searches read its rows directly.
//
// Layout: the vectors of the store's common length (the length of the
// first vector stored while it held no rows) are rows of one contiguous,
// aligned matrix, each with its id and its norm beside it; a vector of
// another length sits in a side map. The scans without an index and the
// search images of the graphs read the rows where they are, so a field's
// vectors are held once, however many searches have run. A removal moves
// the last row into the hole, so the order of iteration (rows, then the
// side map) is unspecified, as it always was.
//
// Norms: each row keeps the square root of its sum of squares, summed by
// the kernel path (plain or AVX2) of distance_kernels.h, so that a Cosine
// distance to a row sums only the dot product and keeps the full kernel's
// bits. norms_current() says whether the path that summed them is the one
// in use (a test hook may switch paths).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/id_map.h"
#include "common/result.h"
#include "vector/row_buffer.h"
#include "vector/row_index.h"

namespace quendal {

using NodeId = uint64_t;

// A number no other state of any store in the process has had.
uint64_t next_vector_store_version();

// What a lookup finds: the stored values as a span, or nothing. Reads like
// a pointer (`if (v)`, `*v`, `v->size()`, `== nullptr`); valid until the
// store next changes.
class VectorPtr {
 public:
  VectorPtr() = default;
  VectorPtr(std::nullptr_t) {}
  explicit VectorPtr(std::span<const float> values) : values_(values), found_(true) {}
  explicit operator bool() const { return found_; }
  std::span<const float> operator*() const { return values_; }
  const std::span<const float>* operator->() const { return &values_; }
  friend bool operator==(const VectorPtr& p, std::nullptr_t) { return !p.found_; }

 private:
  std::span<const float> values_;
  bool found_ = false;
};

class VectorStore {
 public:
  // Stores `data` under id, replacing an earlier vector.
  void set(NodeId id, std::vector<float> data);
  VectorPtr find(NodeId id) const {
    if (const uint32_t* r = row_of_.find(id, row_ids_.data())) return VectorPtr(std::span<const float>(row(*r), width_));
    if (odd_.empty()) return nullptr;
    if (const std::vector<float>* v = odd_.find(id)) return VectorPtr(std::span<const float>(*v));
    return nullptr;
  }
  bool erase(NodeId id);
  // Changes with every set and erase: search images of the store's
  // vectors are valid for one version.
  uint64_t version() const { return version_; }
  size_t size() const { return row_ids_.size() + odd_.size(); }
  bool empty() const { return size() == 0; }

  // f(id, values) for every vector: values as a std::span<const float>,
  // or, for a callback that takes a const std::vector<float>&, as a copy.
  template <typename F>
  void for_each(F&& f) const {
    if constexpr (std::is_invocable_v<F&, NodeId, std::span<const float>>) {
      for (size_t r = 0; r < row_ids_.size(); ++r) f(row_ids_[r], std::span<const float>(row(r), width_));
      odd_.for_each([&](NodeId id, const std::vector<float>& v) { f(id, std::span<const float>(v)); });
    } else {
      for_each([&](NodeId id, std::span<const float> v) { f(id, std::vector<float>(v.begin(), v.end())); });
    }
  }

  // ---- The rows ----
  // Whether every vector is a row (no vector has another length).
  bool uniform() const { return odd_.empty(); }
  size_t rows() const { return row_ids_.size(); }
  // The common length: floats per row.
  size_t width() const { return width_; }
  const float* row(size_t r) const { return rows_.data() + r * width_; }
  const NodeId* row_ids() const { return row_ids_.data(); }
  // Asks the cache for the slot where a lookup of id starts.
  void prefetch(NodeId id) const { row_of_.prefetch(id); }
  // The row of id; null when id's vector is no row.
  const uint32_t* row_of(NodeId id) const { return row_of_.find(id, row_ids_.data()); }
  const float* norms() const { return norms_.data(); }
  // Whether the norms have the bits the kernel path in use would sum.
  bool norms_current() const;

  // Gives back the row pages past the rows in use (the part of a huge
  // page that growth touched beyond them, or what removals left). Changes
  // no vector and moves no row; the id and norm arrays keep their
  // capacity, which is never written and so never resident.
  void release_spare();

  // The id tables' slots times an entry's size, the rows in use, their ids
  // and norms, and every side vector's capacity in floats times 4.
  size_t memory_bytes() const;

 private:
  float* row_mut(size_t r) { return rows_.data() + r * width_; }
  void append_row(NodeId id, std::span<const float> data);
  void remove_row(uint32_t r);
  void sum_norm(size_t r);

  size_t width_ = 0;
  RowBuffer rows_;
  std::vector<NodeId> row_ids_;
  std::vector<float> norms_;
  bool norms_simd_ = false;
  RowIndex row_of_;
  IdMap<std::vector<float>> odd_;
  uint64_t version_ = next_vector_store_version();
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
