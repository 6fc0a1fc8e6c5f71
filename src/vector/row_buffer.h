// A growable run of floats on 64-byte aligned memory: the rows of a vector
// store. Large buffers ask for huge pages, as the searches jump between
// rows at random. The buffer grows by doubling and only the floats in use
// are ever written, so the pages past them are never made resident.
#pragma once

#include <cstddef>
#include <memory>

namespace quendal {

struct FreeDeleter {
  void operator()(void* p) const;
};

// Uninitialised memory for `bytes` of rows, 64-byte aligned, on huge pages
// when it is large and the kernel grants them; null when out of memory.
float* allocate_rows(size_t bytes);

class RowBuffer {
 public:
  RowBuffer() = default;
  RowBuffer(const RowBuffer& other);
  RowBuffer& operator=(const RowBuffer& other);
  RowBuffer(RowBuffer&&) noexcept = default;
  RowBuffer& operator=(RowBuffer&&) noexcept = default;

  float* data() { return data_.get(); }
  const float* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  // Makes the buffer n floats long; floats past the old size are
  // unspecified. Throws std::bad_alloc when out of memory, like a vector.
  void resize(size_t n);
  void clear() { size_ = 0; }

 private:
  void reallocate(size_t capacity);

  std::unique_ptr<float[], FreeDeleter> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace quendal
