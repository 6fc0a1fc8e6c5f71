// The Database behind EXPLAIN's catalog.
#include "lib/explain_catalog.h"

#include "lib/database.h"
#include "storage/collections.h"
#include "storage/index/btree_indexes.h"
#include "storage/index/field_index_files.h"

namespace quendal {

// An unknown hash makes find give kNoCollection, which goes on unchecked, so member_count has to
// accept it.
uint64_t DatabaseExplainCatalog::collection_size(uint64_t collection_hash) const {
  return db_.member_count(db_.view().collections().find(collection_hash));
}

// Sees in-memory indexes only: a pair still answered by its file image gives false here until the
// first write to its collection converts the image.
bool DatabaseExplainCatalog::has_btree_index(uint64_t collection_hash, std::string_view field) const {
  return db_.view().btree_indexes().find(collection_hash, field) != nullptr;
}

bool DatabaseExplainCatalog::has_field_index_file(uint64_t collection_hash,
                                                  std::string_view field) const {
  return db_.view().field_index_files().contains(collection_hash, field);
}

// Asked by field name alone, with no collection hash, so the answer cannot differ between
// collections.
std::optional<std::string_view> DatabaseExplainCatalog::trigram_index(std::string_view field) const {
  return db_.trigram_index_kind(field);
}

}  // namespace quendal
