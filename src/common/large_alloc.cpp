// Mapped large blocks, and the cache that keeps freed ones for reuse.
#include "common/large_alloc.h"

#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace quendal {
namespace {

// The size a block of `bytes` is mapped with: a power of two below a huge
// page, whole huge pages from there on.
// Requires: bytes >= kMinMappedBlock.
size_t mapped_size(size_t bytes) {
  assert(bytes >= kMinMappedBlock);
  if (bytes < kHugePageSize) return std::bit_ceil(bytes);
  return (bytes + kHugePageSize - 1) & ~(kHugePageSize - 1);
}

// Freed mapped blocks of at most one huge page with their mapped sizes,
// ready for reuse. Leaked on
// purpose at exit (a static destructor could run after the last
// database's).
struct BlockCache {
  struct Entry {
    size_t size;
    void* block;
  };
  std::mutex mutex;
  std::vector<Entry> entries;
  size_t bytes = 0;
};

BlockCache& cache() {
  static BlockCache* c = new BlockCache;
  return *c;
}

// The most recently freed block of exactly `size` mapped bytes, or null.
void* take_cached(size_t size) {
  BlockCache& c = cache();
  std::lock_guard lock(c.mutex);
  for (size_t i = c.entries.size(); i-- > 0;) {
    if (c.entries[i].size != size) continue;
    void* block = c.entries[i].block;
    c.entries.erase(c.entries.begin() + static_cast<std::ptrdiff_t>(i));
    c.bytes -= size;
    return block;
  }
  return nullptr;
}

bool keep_cached(void* block, size_t size) noexcept {
  if (size > kHugePageSize) return false;
  BlockCache& c = cache();
  std::lock_guard lock(c.mutex);
  if (c.bytes + size > kCachedBlockBytes) return false;
  // At most one entry per 64 KiB of the cap: reserved once, the only
  // allocation the cache makes.
  constexpr size_t kMaxEntries = kCachedBlockBytes / kMinMappedBlock;
  if (c.entries.capacity() == 0) {
    try {
      c.entries.reserve(kMaxEntries);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  c.entries.push_back({size, block});
  c.bytes += size;
  return true;
}

constexpr size_t kPageSize = 4096;
size_t page_rounded(size_t bytes) { return (bytes + kPageSize - 1) & ~(kPageSize - 1); }

// A fresh mapping of `size` bytes for a block of `bytes`; blocks of whole
// huge pages start on a huge-page boundary, so that the system can back
// them with huge pages. A smaller block has the pages it was asked for
// mapped at once: it is filled soon after, and one call costs less than a
// fault a page. The rest of its size class stays untouched until a later
// owner of the block writes there.
void* map_block(size_t size, size_t bytes, BlockUse use) {
  if (size < kHugePageSize) {
    void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_POPULATE_WRITE
    ::madvise(block, page_rounded(bytes), MADV_POPULATE_WRITE);  // advice only; failure is harmless
#endif
    return block;
  }
  // Map one huge page more than needed and cut the ends off.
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

}  // namespace

void release_cached_blocks() noexcept {
  BlockCache& c = cache();
  std::lock_guard lock(c.mutex);
  for (const BlockCache::Entry& e : c.entries) ::munmap(e.block, e.size);
  c.entries.clear();
  c.bytes = 0;
}

size_t cached_block_bytes() noexcept {
  BlockCache& c = cache();
  std::lock_guard lock(c.mutex);
  return c.bytes;
}

void* allocate_large(size_t bytes, BlockUse use) {
  if (bytes < kMinMappedBlock) {
    if (void* p = std::malloc(bytes ? bytes : 1)) return p;
    throw std::bad_alloc();
  }
  // From the heap, the blocks a growing array leaves behind would stay
  // resident as free heap space (the heap also raises its own mapping
  // threshold to the size of each mapped block it frees), so these are
  // mappings of their own, kept for reuse when freed.
  const size_t size = mapped_size(bytes);
  // A cached block is resident already, whatever pages back it.
  if (void* block = take_cached(size)) return block;
  return map_block(size, bytes, use);
}

void free_large(void* block, size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes < kMinMappedBlock) {
    std::free(block);
    return;
  }
  const size_t size = mapped_size(bytes);
  if (keep_cached(block, size)) return;
  ::munmap(block, size);
}

void release_free_heap() noexcept {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace quendal
