// Index kind words; see statement.h.
#include "sql/statement.h"

#include <array>

namespace quendal::sql {

namespace {

constexpr std::array<std::string_view, kIndexKindCount> kIndexKindWords = {
    "btree", "hash", "gin", "gist", "bm25", "spatial", "hnsw", "search"};

}  // namespace

std::string_view index_kind_word(IndexKind kind) {
  return kIndexKindWords[static_cast<size_t>(kind)];
}

}  // namespace quendal::sql
