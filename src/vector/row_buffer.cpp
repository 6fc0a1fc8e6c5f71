// The aligned, growable float buffer of a vector store's rows.
#include "vector/row_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace quendal {

void FreeDeleter::operator()(void* p) const { std::free(p); }

float* allocate_rows(size_t bytes) {
  constexpr size_t kHugePage = size_t(2) << 20;
  size_t align = bytes >= kHugePage ? kHugePage : 64;
  bytes = (std::max<size_t>(bytes, 64) + align - 1) / align * align;
  void* p = std::aligned_alloc(align, bytes);
  if (p && align == kHugePage) (void)madvise(p, bytes, MADV_HUGEPAGE);
  return static_cast<float*>(p);
}

RowBuffer::RowBuffer(const RowBuffer& other) { *this = other; }

RowBuffer& RowBuffer::operator=(const RowBuffer& other) {
  if (this == &other) return *this;
  size_ = 0;
  if (other.size_ > capacity_) reallocate(other.size_);
  if (other.size_ > 0) std::memcpy(data_.get(), other.data_.get(), other.size_ * sizeof(float));
  size_ = other.size_;
  return *this;
}

void RowBuffer::resize(size_t n) {
  if (n > capacity_) reallocate(std::max(n, capacity_ * 2));
  size_ = n;
}

void RowBuffer::reallocate(size_t capacity) {
  std::unique_ptr<float[], FreeDeleter> fresh(allocate_rows(capacity * sizeof(float)));
  if (!fresh) throw std::bad_alloc();
  if (size_ > 0) std::memcpy(fresh.get(), data_.get(), size_ * sizeof(float));
  data_ = std::move(fresh);
  capacity_ = capacity;
}

}  // namespace quendal
