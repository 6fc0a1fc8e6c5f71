// The Database's vector operations: put_vector logs, then its apply step
// (shared with the log replay) stores and keeps the field's HNSW graph
// current; get_vector copies out.

#include <cmath>

#include "common/hash.h"
#include "lib/database.h"
#include "vector/vector_store.h"

namespace quendal {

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
  QD_TRY(ready_for_vector(field));
  QD_TRY(wal_append(WalPutVector{key, field, data}));
  apply_put_vector(key, field, std::move(data));
  // No after-write hook: vector writes neither count toward nor trigger
  // automatic compaction.
  return {};
}

void Database::apply_put_vector(std::string_view key, std::string_view field, std::vector<float> data) {
  store_vector(key, field, std::move(data));
  // The field's graph follows every stored vector; a declared field gets
  // its graph at the first vector.
  index_stored_vector(field, seahash(key));
}

void Database::store_vector(std::string_view key, std::string_view field, std::vector<float> data) {
  const NodeId id = seahash(key);
  vector_store_mut(field).set(id, std::move(data));
  // Without the key text a checkpoint could not name the vector of a key
  // that has no node, and would drop it.
  if (!contains_node(id)) vector_keys[id] = std::string(key);
}

std::optional<std::vector<float>> Database::get_vector(std::string_view key,
                                                       std::string_view field) const {
  auto it = vectors.find(field);
  if (it == vectors.end()) return std::nullopt;
  return vector_store_get(it->second, seahash(key));
}

}  // namespace quendal
