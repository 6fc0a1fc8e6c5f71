// The in-memory ordered indexes of a database, by (collection hash, field
// name). They are grouped by collection, because put and remove keep up
// every index of the collection they touch and ask for exactly that group.
// The indexes themselves are held by pointer and the special members are
// out of line, so that this header needs only a declaration of
// OrderedIndex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/id_map.h"

namespace quendal {

// storage/index/ordered_index.h; held by pointer so that the many files
// that see the set (every user of the Database) do not depend on it.
class OrderedIndex;

struct FieldOrderedIndex {
  std::string field;
  std::unique_ptr<OrderedIndex> index;
};

class BtreeIndexes {
 public:
  BtreeIndexes();
  ~BtreeIndexes();
  BtreeIndexes(BtreeIndexes&&) noexcept;
  BtreeIndexes& operator=(BtreeIndexes&&) noexcept;

  const OrderedIndex* find(uint64_t collection_hash, std::string_view field) const;
  // Stores `index` under the pair, replacing (and dropping) an earlier one.
  void install(uint64_t collection_hash, std::string_view field, OrderedIndex index);
  // Drops the index of the pair; false when there is none.
  bool erase(uint64_t collection_hash, std::string_view field);

  // The indexes of one collection (empty when it has none).
  std::span<FieldOrderedIndex> of_collection(uint64_t collection_hash);
  std::span<const FieldOrderedIndex> of_collection(uint64_t collection_hash) const;

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // Calls f(collection hash, field, index) for every index, in no
  // particular order.
  template <typename F>
  void for_each(F&& f) const {
    by_collection_.for_each([&](uint64_t hash, const std::vector<FieldOrderedIndex>& group) {
      for (const FieldOrderedIndex& entry : group) f(hash, std::string_view(entry.field), *entry.index);
    });
  }
  template <typename F>
  void for_each(F&& f) {
    by_collection_.for_each([&](uint64_t hash, std::vector<FieldOrderedIndex>& group) {
      for (FieldOrderedIndex& entry : group) f(hash, std::string_view(entry.field), *entry.index);
    });
  }

  // Releases the spare capacity of the map itself.
  void shrink_to_fit();
  // Bytes held by the map and every index in it.
  size_t memory_bytes() const;

 private:
  IdMap<std::vector<FieldOrderedIndex>> by_collection_;
  size_t count_ = 0;
};

}  // namespace quendal
