// The id -> row table of a vector store (vector_store.h). Open addressing
// over slots that hold row numbers only: a lookup compares the ids of the
// rows it probes (the store's row-id array), so a slot costs 4 bytes
// instead of an id and a value, and the table stays small beside the rows
// themselves. Linear probing, at most 7/8 full, backward-shift deletion;
// ids are mixed with the process's map seed, as in IdMap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/prefetch.h"

namespace quendal {

class RowIndex {
 public:
  static constexpr uint32_t kEmpty = UINT32_MAX;

  RowIndex();

  // The slot holding id's row; null when id has none. `ids`: row -> id.
  const uint32_t* find(uint64_t id, const uint64_t* ids) const {
    if (size_ == 0) return nullptr;
    for (size_t i = home(id);; i = (i + 1) & mask_) {
      if (slots_[i] == kEmpty) return nullptr;
      if (ids[slots_[i]] == id) return &slots_[i];
    }
  }
  uint32_t* find(uint64_t id, const uint64_t* ids) {
    return const_cast<uint32_t*>(static_cast<const RowIndex*>(this)->find(id, ids));
  }
  // Asks the cache for the slot where a lookup of id starts.
  void prefetch(uint64_t id) const {
    if (size_ != 0) prefetch_read(slots_.data() + home(id));
  }
  // Adds id at `row`; ids[row] must be id already, and id must be absent.
  void insert(uint64_t id, uint32_t row, const uint64_t* ids);
  // Removes id, which must be present; every listed row's id still valid.
  void erase(uint64_t id, const uint64_t* ids);
  size_t capacity() const { return slots_.size(); }

 private:
  size_t home(uint64_t id) const {
    return static_cast<size_t>(((id ^ seed_) * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void rehash(size_t cap, const uint64_t* ids);

  std::vector<uint32_t> slots_;
  size_t size_ = 0;
  size_t mask_ = 0;
  int shift_ = 64;
  uint64_t seed_;
};

}  // namespace quendal
