// The vector store's lookups and its memory estimate.
#include "vector/vector_store.h"

#include <atomic>

#include "vector/distance_kernels.h"

namespace quendal {

uint64_t next_vector_store_version() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

size_t VectorStore::memory_bytes() const {
  size_t bytes = vectors_.capacity() * (sizeof(NodeId) + sizeof(std::vector<float>) + 1);
  vectors_.for_each([&](NodeId, const std::vector<float>& v) { bytes += v.capacity() * sizeof(float); });
  return bytes;
}

std::optional<std::vector<float>> vector_store_get(const VectorStore& store, NodeId id) {
  const std::vector<float>* v = store.find(id);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<std::pair<NodeId, float>> cosine_distance_to(const VectorStore& store,
                                                           std::span<const float> query, NodeId id) {
  const std::vector<float>* v = store.find(id);
  if (!v) return std::nullopt;
  return std::pair<NodeId, float>(id, distance<VectorMetric::Cosine>(query, std::span<const float>(*v)));
}

}  // namespace quendal
