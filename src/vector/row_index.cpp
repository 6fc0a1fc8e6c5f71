// The vector store's id -> row table (row_index.h).
#include "vector/row_index.h"

#include <cassert>

#include "common/id_map.h"

namespace quendal {

RowIndex::RowIndex() : seed_(id_map_seed()) {}

void RowIndex::insert(uint64_t id, uint32_t row, const uint64_t* ids) {
  // Requires: ids[row] == id, and id absent.
  assert(ids[row] == id);
  if ((size_ + 1) * 8 > slots_.size() * 7) rehash(slots_.empty() ? 16 : slots_.size() * 2, ids);
  size_t i = home(id);
  while (slots_[i] != kEmpty) i = (i + 1) & mask_;
  slots_[i] = row;
  ++size_;
}

void RowIndex::erase(uint64_t id, const uint64_t* ids) {
  uint32_t* slot = find(id, ids);
  // Requires: id present.
  assert(slot != nullptr);
  size_t i = size_t(slot - slots_.data());
  for (size_t j = i;;) {
    j = (j + 1) & mask_;
    if (slots_[j] == kEmpty) break;
    size_t h = home(ids[slots_[j]]);
    // Entry j may fill the hole at i when its home does not lie in (i, j].
    bool movable = (i <= j) ? (h <= i || h > j) : (h <= i && h > j);
    if (movable) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = kEmpty;
  --size_;
}

void RowIndex::rehash(size_t cap, const uint64_t* ids) {
  std::vector<uint32_t> old(cap, kEmpty);
  old.swap(slots_);
  mask_ = cap - 1;
  shift_ = 64;
  for (size_t c = cap; c > 1; c >>= 1) --shift_;
  for (uint32_t row : old) {
    if (row == kEmpty) continue;
    size_t i = home(ids[row]);
    while (slots_[i] != kEmpty) i = (i + 1) & mask_;
    slots_[i] = row;
  }
}

}  // namespace quendal
