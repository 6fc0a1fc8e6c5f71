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
  if (bytes < kHugePageSize) {
    if (void* p = std::malloc(bytes ? bytes : 1)) return p;
    throw std::bad_alloc();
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
  if (bytes < kHugePageSize) {
    std::free(block);
    return;
  }
  const size_t size = mapped_size(bytes);
  if (size == kHugePageSize && keep_cached(block)) return;
  ::munmap(block, size);
}

}  // namespace quendal
