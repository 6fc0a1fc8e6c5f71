// Vector stores and the Database's vector operations: put_vector checks,
// logs and stores (the HNSW insertion for fields with a declared vector index comes
// with vector search), get_vector copies out.
#include "storage/vector_store.h"

#include <cmath>

#include "common/hash.h"
#include "lib/database.h"

namespace quendal {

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

VectorStore& Database::vector_store_mut(std::string_view field) {
  auto it = vectors.find(field);
  if (it == vectors.end()) it = vectors.emplace(std::string(field), VectorStore()).first;
  return it->second;
}

Status check_finite_vector(std::string_view field, std::span<const float> data) {
  for (float f : data) {
    if (!std::isfinite(f))
      return make_error("invalid value: non-finite number in vector '" + std::string(field) + "'");
  }
  return {};
}

Status Database::put_vector(std::string_view key, std::string_view field, std::vector<float> data) {
  check_writable();
  // The JSON form of the log has no text for NaN or an infinity, and no
  // stored form reads one back: such a vector is refused before logging.
  QD_TRY(check_finite_vector(field, data));
  QD_TRY(wal_append(WalPutVector{key, field, data}));
  vector_store_mut(field).set(seahash(key), std::move(data));
  // No after-write hook: vector writes neither count toward nor trigger
  // automatic compaction.
  return {};
}

std::optional<std::vector<float>> Database::get_vector(std::string_view key,
                                                       std::string_view field) const {
  auto it = vectors.find(field);
  if (it == vectors.end()) return std::nullopt;
  return vector_store_get(it->second, seahash(key));
}

}  // namespace quendal
