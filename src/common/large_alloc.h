// Memory for the few very large arrays of a database (node records, the
// node probe table, payload and slug arenas). The probed ones (records and
// probe table) are read at random, so on a big database nearly every lookup
// misses the TLB; backing them with transparent huge pages, where the
// system offers them, roughly halves the cost of such a miss. The arenas
// are filled front to back and are most of the bytes, and a fresh huge
// page can cost the system far more to hand out than the ordinary pages
// it replaces (it may have to clear or gather 2 MiB at the first touch,
// measured at up to 30 ms for one page on a busy machine), so they keep
// ordinary pages. Blocks below 64 KiB come from the ordinary heap; larger
// ones are mapped, so that freed ones can be kept for reuse (below).
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace quendal {

inline constexpr size_t kHugePageSize = size_t{2} << 20;

// How a block is touched, which decides whether it asks for huge pages.
enum class BlockUse {
  Probed,    // read at random: huge pages where the system offers them
  Appended,  // filled front to back: ordinary pages
};

// A block of at least `bytes` bytes, or std::bad_alloc.
void* allocate_large(size_t bytes, BlockUse use = BlockUse::Probed);
// Gives back a block of allocate_large with the same `bytes`.
void free_large(void* block, size_t bytes) noexcept;

// The first write to each page of a fresh block costs the system a page
// fault and a page clear, a large share of a load into a new database:
// payload and slug chunks, node segments and the probe table are all
// written while a database grows, and the growing ones are freed a few
// steps later. So freed mapped blocks up to one huge page are kept for
// the next allocation of the same mapped size (a power of two below 2 MiB,
// so that the sizes asked for fall into few classes), up to
// kCachedBlockBytes in all; larger ones (probe tables a growing map leaves
// behind) are unmapped, as kept they would stay resident for no database.
// release_cached_blocks gives them back to the system (trim_memory calls
// it). The cache is shared by every database of the process and guarded
// by a mutex.
inline constexpr size_t kMinMappedBlock = size_t{64} << 10;
inline constexpr size_t kCachedBlockBytes = size_t{256} << 20;
void release_cached_blocks() noexcept;
// Gives back to the system the free pages of the ordinary heap: a whole
// index build frees far more small blocks than the index keeps, and the
// heap would otherwise hold on to them. Costs a walk of the heap's free
// blocks, so it runs after whole builds only. Nothing where the C library
// offers no such call.
void release_free_heap() noexcept;
// Bytes held in the cache.
size_t cached_block_bytes() noexcept;

// A standard allocator over allocate_large, for std::vector.
template <typename T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <typename U>
  LargeAllocator(const LargeAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(allocate_large(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { free_large(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const LargeAllocator<U>&) const { return true; }
};

// An owned block of bytes from allocate_large.
class LargeBlock {
 public:
  explicit LargeBlock(size_t bytes, BlockUse use = BlockUse::Probed)
      : data_(static_cast<char*>(allocate_large(bytes, use))), size_(bytes) {}
  LargeBlock(LargeBlock&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  LargeBlock& operator=(LargeBlock&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  LargeBlock(const LargeBlock&) = delete;
  LargeBlock& operator=(const LargeBlock&) = delete;
  ~LargeBlock() { free_large(data_, size_); }

  char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  char* data_;
  size_t size_;
};

}  // namespace quendal
