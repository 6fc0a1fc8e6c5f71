// The memory behind the edge store's adjacency lists: blocks of AdjEntry
// carved out of a few large chunks instead of one heap allocation per list.
// A database holds millions of short lists (two or three entries each), so
// a per-list allocation costs more in allocator headers and in calls than
// the entries themselves. Block capacities come in classes that grow by
// about half (1, 2, 3, 4, 6, 8, 12, ...), which keeps the unused tail of a
// list small; a freed block goes on its class's free list and is handed
// out again before the chunk's tail is cut further.
//
// Invariants:
// (1) A block never moves and chunks are freed only with the pool, so a
//     block's address stays valid until the block is released.
// (2) Every block's capacity is class_capacity(k) for its class k.
// (3) A block on a free list is handed to no one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quendal {

struct AdjEntry;

class AdjBlocks {
 public:
  AdjBlocks() = default;
  AdjBlocks(AdjBlocks&&) noexcept = default;
  AdjBlocks& operator=(AdjBlocks&&) noexcept = default;
  AdjBlocks(const AdjBlocks&) = delete;
  AdjBlocks& operator=(const AdjBlocks&) = delete;
  ~AdjBlocks();

  // The capacity of class k (k below kClassCount), and the smallest class
  // holding n entries.
  static constexpr uint8_t kClassCount = 62;
  static constexpr uint32_t class_capacity(uint8_t k) {
    if (k == 0) return 1;
    if (k % 2 == 1) return uint32_t{1} << ((k + 1) / 2);
    return uint32_t{3} << ((k - 2) / 2);
  }
  // Requires: 1 <= n <= kMaxEntries.
  static uint8_t class_for(uint32_t n);
  static constexpr uint32_t kMaxEntries = 0x80000000u;

  // A block of class k, uninitialised.
  AdjEntry* take(uint8_t k);
  // Hands block `p` of class k back for reuse.
  void release(AdjEntry* p, uint8_t k);

  // Bytes held: every chunk, whether handed out, free or not yet cut.
  uint64_t bytes() const { return chunk_bytes_; }

 private:
  AdjEntry* cut(uint32_t cap);

  std::vector<AdjEntry*> chunks_;
  std::vector<std::vector<AdjEntry*>> free_;  // by class
  AdjEntry* tail_ = nullptr;                  // uncut rest of the newest chunk
  size_t tail_left_ = 0;                      // entries left there
  size_t next_chunk_ = 64;                    // entries of the next chunk
  uint64_t chunk_bytes_ = 0;
};

}  // namespace quendal
