// The per-collection groups of in-memory ordered indexes.
#include "storage/index/btree_indexes.h"

#include <algorithm>

#include "storage/index/ordered_index.h"

namespace quendal {

// Keeps ordered indexes in one small vector per collection hash, searched by field name. install
// adds or replaces an entry and erase removes one; between them they keep count_ equal to the
// number of entries and leave no empty group behind. A collection without a group yields null or
// an empty span.
BtreeIndexes::BtreeIndexes() = default;
BtreeIndexes::~BtreeIndexes() = default;
BtreeIndexes::BtreeIndexes(BtreeIndexes&&) noexcept = default;
BtreeIndexes& BtreeIndexes::operator=(BtreeIndexes&&) noexcept = default;

// The index is a heap object of its own, so this pointer stays good when the group's vector grows,
// until the field is erased.
const OrderedIndex* BtreeIndexes::find(uint64_t collection_hash, std::string_view field) const {
  const std::vector<FieldOrderedIndex>* group = by_collection_.find(collection_hash);
  if (!group) return nullptr;
  for (const FieldOrderedIndex& entry : *group)
    if (entry.field == field) return entry.index.get();
  return nullptr;
}

void BtreeIndexes::install(uint64_t collection_hash, std::string_view field, OrderedIndex index) {
  std::vector<FieldOrderedIndex>& group = by_collection_[collection_hash];
  for (FieldOrderedIndex& entry : group) {
    // Replacing moves the new contents into the existing object, so pointers from find now see the
    // new index and count_ is unchanged.
    if (entry.field == field) {
      *entry.index = std::move(index);
      return;
    }
  }
  group.push_back(FieldOrderedIndex{std::string(field), std::make_unique<OrderedIndex>(std::move(index))});
  ++count_;
}

bool BtreeIndexes::erase(uint64_t collection_hash, std::string_view field) {
  std::vector<FieldOrderedIndex>* group = by_collection_.find(collection_hash);
  if (!group) return false;
  auto it = std::find_if(group->begin(), group->end(),
                         [&](const FieldOrderedIndex& e) { return e.field == field; });
  if (it == group->end()) return false;
  group->erase(it);
  --count_;
  // `group` points into the map, so it must not be used after this call.
  if (group->empty()) by_collection_.erase(collection_hash);
  return true;
}

// The span views the group's own storage: an install or erase for this collection, or
// shrink_to_fit, can leave it dangling.
std::span<FieldOrderedIndex> BtreeIndexes::of_collection(uint64_t collection_hash) {
  std::vector<FieldOrderedIndex>* group = by_collection_.find(collection_hash);
  if (!group) return {};
  return *group;
}

std::span<const FieldOrderedIndex> BtreeIndexes::of_collection(uint64_t collection_hash) const {
  const std::vector<FieldOrderedIndex>* group = by_collection_.find(collection_hash);
  if (!group) return {};
  return *group;
}

void BtreeIndexes::shrink_to_fit() {
  by_collection_.for_each([](uint64_t, std::vector<FieldOrderedIndex>& group) { group.shrink_to_fit(); });
  by_collection_.shrink_to_fit();
}

size_t BtreeIndexes::memory_bytes() const {
  // Capacity is counted rather than size, so unused slots are included.
  size_t bytes = by_collection_.capacity() * (sizeof(uint64_t) + sizeof(std::vector<FieldOrderedIndex>) + 1);
  by_collection_.for_each([&](uint64_t, const std::vector<FieldOrderedIndex>& group) {
    bytes += group.capacity() * sizeof(FieldOrderedIndex);
    for (const FieldOrderedIndex& entry : group)
      bytes += entry.field.capacity() + sizeof(OrderedIndex) + entry.index->memory_bytes();
  });
  return bytes;
}

}  // namespace quendal
