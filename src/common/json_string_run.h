// The run of plain bytes in a JSON string, found eight bytes at a time. The
// reader and the quick scan both spend most of a document's bytes here, so
// they share this one loop.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quendal::json {

// Bytes that a string holds as they are: printable ASCII but for the quote
// and the backslash.
struct PlainStringBytes {
  bool table[256] = {};
  constexpr PlainStringBytes() {
    for (int b = 0x20; b < 0x80; ++b) table[b] = b != '"' && b != '\\';
  }
  constexpr bool operator[](unsigned char b) const { return table[b]; }
};
inline constexpr PlainStringBytes kPlainStringByte;

// Hot path of every string read. The end of the run of plain string bytes
// that starts at pos: a word is passed whole when none of its bytes is a
// quote, a backslash, a control character or non-ASCII. Each test can only
// raise false marks above a true one (a borrow moves upward), so the
// lowest mark is a true one: it is the first special byte. Only the last
// few bytes of the text, less than a word, go byte by byte.
// Requires: a little-endian machine, so that the first byte in memory is
// the word's low byte.
inline size_t plain_run_end(const char* data, size_t pos, size_t size) {
  constexpr uint64_t kLow = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  constexpr uint64_t kQuotes = kLow * '"', kBackslashes = kLow * '\\', kSpaces = kLow * 0x20;
  static_assert(std::endian::native == std::endian::little);
  while (pos + 8 <= size) {
    uint64_t w;
    std::memcpy(&w, data + pos, 8);
    const uint64_t q = w ^ kQuotes, b = w ^ kBackslashes;
    const uint64_t special = (((q - kLow) & ~q) | ((b - kLow) & ~b) | ((w - kSpaces) & ~w) | w) & kHigh;
    if (special != 0) return pos + static_cast<size_t>(std::countr_zero(special) / 8);
    pos += 8;
  }
  while (pos < size && kPlainStringByte[static_cast<unsigned char>(data[pos])]) ++pos;
  return pos;
}

}  // namespace quendal::json
