// Vector stores and the Database's vector operations: put_vector logs and
// stores (the HNSW insertion for fields with a declared vector index comes
// with vector search), get_vector copies out.
#include "lib/vector_store.h"

#include "common/hash.h"
#include "lib/database.h"

namespace quendal {

VectorStore& Database::vector_store_mut(std::string_view field) {
  auto it = vectors.find(field);
  if (it == vectors.end()) it = vectors.emplace(std::string(field), VectorStore()).first;
  return it->second;
}

void Database::put_vector(std::string_view key, std::string_view field, std::vector<float> data) {
  wal_append(WalPutVector{key, field, data});
  vector_store_mut(field).set(seahash(key), std::move(data));
  // No after-write hook: vector writes neither count toward nor trigger
  // automatic compaction.
}

std::optional<std::vector<float>> Database::get_vector(std::string_view key,
                                                       std::string_view field) const {
  auto it = vectors.find(field);
  if (it == vectors.end()) return std::nullopt;
  return vector_store_get(it->second, seahash(key));
}

}  // namespace quendal
