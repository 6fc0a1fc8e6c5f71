// The growable float buffer of a vector store's rows.
#include "vector/row_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace quendal {

namespace {

constexpr size_t kPage = 4096;

// Rounds up to whole pages: 1025 floats take 4100 bytes and give 8192. capacity_ counts full
// pages, so this returns the exact length to unmap or remap.
size_t mapped_bytes(size_t floats) { return (floats * sizeof(float) + kPage - 1) / kPage * kPage; }

}  // namespace

RowBuffer::~RowBuffer() {
  if (data_) ::munmap(data_, mapped_bytes(capacity_));
}

RowBuffer::RowBuffer(const RowBuffer& other) { *this = other; }

RowBuffer& RowBuffer::operator=(const RowBuffer& other) {
  if (this == &other) return *this;
  // If reallocate throws, this is left a valid empty buffer that still owns its old mapping.
  size_ = 0;
  if (other.size_ > capacity_) reallocate(other.size_);
  if (other.size_ > 0) std::memcpy(data_, other.data_, other.size_ * sizeof(float));
  size_ = other.size_;
  return *this;
}

RowBuffer::RowBuffer(RowBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

// The old mapping passes to other, whose destructor unmaps it.
RowBuffer& RowBuffer::operator=(RowBuffer&& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  return *this;
}

void RowBuffer::resize(size_t n) {
  // Capacity never shrinks here; growing 1024 floats to 1025 asks for 2048.
  if (n > capacity_) reallocate(std::max(n, capacity_ * 2));
  size_ = n;
}

void RowBuffer::release_spare() {
  const size_t used = mapped_bytes(size_);
  const size_t mapped = mapped_bytes(capacity_);
  // A partly used last page counts as used and is kept. The mapping and capacity_ stay unchanged.
  if (data_ && mapped > used)
    (void)::madvise(reinterpret_cast<char*>(data_) + used, mapped - used, MADV_DONTNEED);  // advice only
}

void RowBuffer::reallocate(size_t capacity) {
  const size_t bytes = mapped_bytes(capacity);
  void* p;
  if (data_) {
    p = ::mremap(data_, mapped_bytes(capacity_), bytes, MREMAP_MAYMOVE);
  } else {
    p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  // Thrown before any member changes, so the old mapping stays owned and intact.
  if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  if (bytes >= (size_t(2) << 20)) (void)::madvise(p, bytes, MADV_HUGEPAGE);  // advice only
#endif
  data_ = static_cast<float*>(p);
  // Includes the rounding: a request for 1500 floats yields 2048.
  capacity_ = bytes / sizeof(float);
}

}  // namespace quendal
