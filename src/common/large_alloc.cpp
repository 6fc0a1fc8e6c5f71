// Huge-page-aligned mappings for large blocks.
#include "common/large_alloc.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace quendal {
namespace {

size_t mapped_size(size_t bytes) { return (bytes + kHugePageSize - 1) & ~(kHugePageSize - 1); }

// Blocks from this size up to a huge page are mappings of their own.
constexpr size_t kMapFloor = size_t{64} << 10;
constexpr size_t kPageSize = 4096;
size_t page_rounded(size_t bytes) { return (bytes + kPageSize - 1) & ~(kPageSize - 1); }

// Freed one-huge-page blocks, ready for reuse. Leaked on purpose at exit
// (a static destructor could run after the last database's).
struct BlockCache {
  std::mutex mutex;
  std::vector<void*> blocks;
};

BlockCache& cache() {
  static BlockCache* c = new BlockCache;
  return *c;
}

void* take_cached() {
  BlockCache& c = cache();
  std::lock_guard lock(c.mutex);
  if (c.blocks.empty()) return nullptr;
  void* block = c.blocks.back();
  c.blocks.pop_back();
  return block;
}

bool keep_cached(void* block) noexcept {
  BlockCache& c = cache();
  std::lock_guard lock(c.mutex);
  if (c.blocks.size() >= kCachedHugeBlocks) return false;
  if (c.blocks.capacity() == 0) {
    try {
      c.blocks.reserve(kCachedHugeBlocks);  // the only allocation the cache makes
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  c.blocks.push_back(block);
  return true;
}

}  // namespace

void release_cached_blocks() noexcept {
  BlockCache& c = cache();
  std::lock_guard lock(c.mutex);
  for (void* block : c.blocks) ::munmap(block, kHugePageSize);
  c.blocks.clear();
}

size_t cached_block_bytes() noexcept {
  BlockCache& c = cache();
  std::lock_guard lock(c.mutex);
  return c.blocks.size() * kHugePageSize;
}

void* allocate_large(size_t bytes, BlockUse use) {
  if (bytes < kMapFloor) {
    if (void* p = std::malloc(bytes ? bytes : 1)) return p;
    throw std::bad_alloc();
  }
  // A middle-sized block is a mapping of its own, given back whole when
  // freed. From the heap, the blocks a growing array leaves behind would
  // stay resident as free heap space (the heap also raises its own mapping
  // threshold to the size of each mapped block it frees, so later blocks
  // below that size come from the heap). Its pages are mapped at once: the
  // blocks are filled soon after, and one call costs less than a fault a
  // page.
  if (bytes < kHugePageSize) {
    void* block = ::mmap(nullptr, page_rounded(bytes), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    return block;
  }
  // Map one huge page more than needed and cut the ends off, so that the
  // block starts on a huge-page boundary.
  const size_t size = mapped_size(bytes);
  // A cached block is resident already, whatever pages back it.
  if (size == kHugePageSize)
    if (void* block = take_cached()) return block;
  void* raw = ::mmap(nullptr, size + kHugePageSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePageSize - 1) & ~(uintptr_t{kHugePageSize} - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t tail = aligned + size;
  const uintptr_t end = start + size + kHugePageSize;
  if (end > tail) ::munmap(reinterpret_cast<void*>(tail), end - tail);
  void* block = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  switch (use) {
    case BlockUse::Probed: ::madvise(block, size, MADV_HUGEPAGE); break;  // advice only; failure is harmless
    case BlockUse::Appended: break;
  }
#endif
  return block;
}

void free_large(void* block, size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes < kMapFloor) {
    std::free(block);
    return;
  }
  if (bytes < kHugePageSize) {
    ::munmap(block, page_rounded(bytes));
    return;
  }
  const size_t size = mapped_size(bytes);
  if (size == kHugePageSize && keep_cached(block)) return;
  ::munmap(block, size);
}

}  // namespace quendal
