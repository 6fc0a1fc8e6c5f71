// The vector store's rows, side map and norms (vector_store.h), its
// lookups and its memory estimate.
#include "vector/vector_store.h"

#include <atomic>
#include <cassert>
#include <cstring>

#include "vector/distance_kernels.h"

namespace quendal {

uint64_t next_vector_store_version() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

void VectorStore::set(NodeId id, std::vector<float> data) {
  version_ = next_vector_store_version();
  if (row_ids_.empty()) width_ = data.size();
  if (const uint32_t* r = row_of_.find(id, row_ids_.data())) {
    if (data.size() == width_) {
      if (width_ > 0) std::memcpy(row_mut(*r), data.data(), width_ * sizeof(float));
      sum_norm(*r);
      return;
    }
    remove_row(*r);
    odd_[id] = std::move(data);
    return;
  }
  if (data.size() == width_) {
    if (!odd_.empty()) odd_.erase(id);
    append_row(id, data);
    return;
  }
  odd_[id] = std::move(data);
}

bool VectorStore::erase(NodeId id) {
  bool erased = false;
  if (const uint32_t* r = row_of_.find(id, row_ids_.data())) {
    remove_row(*r);
    erased = true;
  } else {
    erased = odd_.erase(id);
  }
  if (erased) version_ = next_vector_store_version();
  return erased;
}

void VectorStore::append_row(NodeId id, std::span<const float> data) {
  // Requires: data has the common length.
  assert(data.size() == width_);
  size_t r = row_ids_.size();
  rows_.resize((r + 1) * width_);
  if (width_ > 0) std::memcpy(row_mut(r), data.data(), width_ * sizeof(float));
  row_ids_.push_back(id);
  norms_.push_back(0.0f);
  row_of_.insert(id, uint32_t(r), row_ids_.data());
  sum_norm(r);
}

void VectorStore::remove_row(uint32_t r) {
  size_t last = row_ids_.size() - 1;
  row_of_.erase(row_ids_[r], row_ids_.data());
  if (r != last) {
    // The last row fills the hole; its slot in the index now names r.
    if (width_ > 0) std::memcpy(row_mut(r), row(last), width_ * sizeof(float));
    row_ids_[r] = row_ids_[last];
    norms_[r] = norms_[last];
    *row_of_.find(row_ids_[r], row_ids_.data()) = r;
  }
  row_ids_.pop_back();
  norms_.pop_back();
  rows_.resize(last * width_);
}

void VectorStore::sum_norm(size_t r) {
  // The rows' norms come from one kernel path: after a switch of paths,
  // every norm is summed again on the new one.
  if (norms_simd_ != simd_enabled()) {
    norms_simd_ = simd_enabled();
    for (size_t i = 0; i < row_ids_.size(); ++i) norms_[i] = vector_norm_n(row(i), width_);
    return;
  }
  norms_[r] = vector_norm_n(row(r), width_);
}

bool VectorStore::norms_current() const { return norms_simd_ == simd_enabled(); }

void VectorStore::release_spare() { rows_.release_spare(); }

size_t VectorStore::memory_bytes() const {
  // The rows' buffer counts by its floats in use: the pages past them are
  // never written, so never resident.
  size_t bytes = rows_.size() * sizeof(float) + row_ids_.capacity() * sizeof(NodeId) +
                 norms_.capacity() * sizeof(float) + row_of_.capacity() * sizeof(uint32_t) +
                 odd_.capacity() * (sizeof(NodeId) + sizeof(std::vector<float>) + 1);
  odd_.for_each([&](NodeId, const std::vector<float>& v) { bytes += v.capacity() * sizeof(float); });
  return bytes;
}

std::optional<std::vector<float>> vector_store_get(const VectorStore& store, NodeId id) {
  VectorPtr v = store.find(id);
  if (!v) return std::nullopt;
  return std::vector<float>(v->begin(), v->end());
}

std::optional<std::pair<NodeId, float>> cosine_distance_to(const VectorStore& store,
                                                           std::span<const float> query, NodeId id) {
  VectorPtr v = store.find(id);
  if (!v) return std::nullopt;
  return std::pair<NodeId, float>(id, distance<VectorMetric::Cosine>(query, *v));
}

}  // namespace quendal
