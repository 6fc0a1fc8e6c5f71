// Little-endian byte writing and bounds-checked reading for the binary
// index files. The reader never reads past its buffer: every take checks
// the bytes that remain first, and a count is checked against them before
// the caller reserves memory for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quendal {

inline void put_le(std::string& out, uint64_t v, int bytes) {
  for (int k = 0; k < bytes; ++k) out.push_back(static_cast<char>(v >> (8 * k)));
}

class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : b_(bytes) {}

  size_t remaining() const { return b_.size() - pos_; }
  size_t position() const { return pos_; }
  // False, consuming nothing, when fewer than `n` bytes remain.
  bool take(size_t n, std::string_view* out) {
    if (remaining() < n) return false;
    *out = b_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  template <typename T>
  bool le(T* out, int bytes = sizeof(T)) {
    std::string_view s;
    if (!take(static_cast<size_t>(bytes), &s)) return false;
    uint64_t v = 0;
    for (int k = bytes - 1; k >= 0; --k) v = v << 8 | static_cast<uint8_t>(s[k]);
    *out = static_cast<T>(v);
    return true;
  }
  // True when `count` items of `size` bytes each can still follow.
  bool fits(uint64_t count, uint64_t size) const {
    return size == 0 || count <= remaining() / size;
  }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

}  // namespace quendal
