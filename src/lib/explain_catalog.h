// What EXPLAIN may know of a database, answered by the Database itself:
// the member count of a collection, which (collection, field) pairs are
// indexed, in memory or by a loaded field-index file, and which fields a
// trigram index covers.
#pragma once

#include <cstdint>
#include <string_view>

#include "query/plan/explain.h"

namespace quendal {

class Database;

class DatabaseExplainCatalog : public query::ExplainCatalog {
 public:
  explicit DatabaseExplainCatalog(const Database& db) : db_(db) {}

  uint64_t collection_size(uint64_t collection_hash) const override;
  bool has_btree_index(uint64_t collection_hash, std::string_view field) const override;
  bool has_field_index_file(uint64_t collection_hash, std::string_view field) const override;
  std::optional<std::string_view> trigram_index(std::string_view field) const override;

 private:
  const Database& db_;
};

}  // namespace quendal
