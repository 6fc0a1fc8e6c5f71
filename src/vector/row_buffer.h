// A growable run of floats: the rows of a vector store, in one mapping of
// their own, on huge pages where the system offers them, as the searches
// jump between rows at random. The mapping grows by doubling, moved by the
// system rather than copied, so growth leaves no outgrown block behind
// (neither free heap nor cached blocks stay resident for it); only the
// floats in use are ever written, so the pages past them are never made
// resident.
#pragma once

#include <cstddef>

namespace quendal {

class RowBuffer {
 public:
  RowBuffer() = default;
  ~RowBuffer();
  RowBuffer(const RowBuffer& other);
  RowBuffer& operator=(const RowBuffer& other);
  RowBuffer(RowBuffer&& other) noexcept;
  RowBuffer& operator=(RowBuffer&& other) noexcept;

  float* data() { return data_; }
  const float* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }  // in floats
  // Makes the buffer n floats long; floats past the old size are
  // unspecified. Throws std::bad_alloc when out of memory, like a vector.
  void resize(size_t n);
  // Gives the pages past the floats in use back to the system: the tail
  // of a huge page a grown buffer filled only in part, and what a shrink
  // left. The floats past size() are unspecified, so nothing is lost;
  // they come back as pages are written again.
  void release_spare();

 private:
  void reallocate(size_t capacity);

  float* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace quendal
