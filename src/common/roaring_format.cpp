// The checker walks the header and every container once, comparing each
// length with the bytes that remain before reading.
#include "common/roaring_format.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quendal::roaring_format {
namespace {

// check_portable reads the cookie, finds the headers and the optional offset table, then hands
// each container to one of three body checks. They share one Cursor, whose pos is the next unread
// byte and moves on only after has() has confirmed the room. When the loop ends, pos is therefore
// the length of the bitmap, and bytes after it are left alone.
constexpr size_t kMaxContainers = 65536;
constexpr uint32_t kArrayMax = 4096;
constexpr size_t kBitmapBytes = 8192;
constexpr size_t kOffsetsFrom = 4;

struct Cursor {
  std::string_view b;
  size_t pos = 0;
  // Subtracting keeps a huge n from wrapping the sum; it relies on pos never exceeding the size.
  bool has(size_t n) const { return b.size() - pos >= n; }
  uint16_t u16(size_t at) const {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
  }
  uint32_t u32(size_t at) const {
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<uint8_t>(b[at + k]);
    return v;
  }
};

bool check_runs(Cursor& c, uint32_t card) {
  if (!c.has(2)) return false;
  uint32_t runs = c.u16(c.pos);
  c.pos += 2;
  if (!c.has(size_t{runs} * 4)) return false;
  uint64_t total = 0;
  int64_t prev_end = -1;
  for (uint32_t i = 0; i < runs; ++i) {
    uint32_t start = c.u16(c.pos + 4 * i);
    uint32_t len = c.u16(c.pos + 4 * i + 2);
    // len is the length minus one, so start + len is the last value: 65530 with 5 ends at 65535
    // and passes, with 6 it fails.
    if (start + len > 0xFFFF) return false;
    // prev_end is inclusive, so a run 0..4 may be followed by one starting at 5.
    if (static_cast<int64_t>(start) <= prev_end) return false;
    prev_end = start + len;
    total += len + 1;
  }
  c.pos += size_t{runs} * 4;
  return total == card;
}

bool check_bitmap(Cursor& c, uint32_t card) {
  if (!c.has(kBitmapBytes)) return false;
  uint64_t ones = 0;
  for (size_t k = 0; k < kBitmapBytes; k += 8) {
    uint64_t w;
    // The container may start at any byte, so the word is copied, not cast; its byte order does
    // not change the popcount.
    std::memcpy(&w, c.b.data() + c.pos + k, 8);
    ones += std::popcount(w);
  }
  c.pos += kBitmapBytes;
  return ones == card;
}

bool check_array(Cursor& c, uint32_t card) {
  if (!c.has(size_t{card} * 2)) return false;
  int32_t prev = -1;
  for (uint32_t i = 0; i < card; ++i) {
    int32_t v = c.u16(c.pos + 2 * i);
    if (v <= prev) return false;
    prev = v;
  }
  c.pos += size_t{card} * 2;
  return true;
}

}  // namespace

std::optional<size_t> check_portable(std::string_view bytes) {
  Cursor c{bytes};
  if (!c.has(4)) return std::nullopt;
  uint32_t cookie = c.u32(0);
  c.pos = 4;
  size_t n;
  std::string_view run_flags;
  bool offsets;
  if ((cookie & 0xFFFF) == kCookieRuns) {
    // A cookie of 0x0002303B gives n = 3: one flag byte and no offset table.
    n = (cookie >> 16) + 1;
    size_t flag_bytes = (n + 7) / 8;
    if (!c.has(flag_bytes)) return std::nullopt;
    run_flags = bytes.substr(c.pos, flag_bytes);
    c.pos += flag_bytes;
    offsets = n >= kOffsetsFrom;
  } else if (cookie == kCookieNoRuns) {
    if (!c.has(4)) return std::nullopt;
    n = c.u32(c.pos);
    c.pos += 4;
    offsets = true;
  } else {
    return std::nullopt;
  }
  if (n > kMaxContainers) return std::nullopt;
  if (!c.has(n * 4)) return std::nullopt;
  size_t headers = c.pos;
  c.pos += n * 4;
  size_t offset_table = c.pos;
  if (offsets) {
    if (!c.has(n * 4)) return std::nullopt;
    c.pos += n * 4;
  }
  int32_t prev_key = -1;
  for (size_t i = 0; i < n; ++i) {
    int32_t key = c.u16(headers + 4 * i);
    uint32_t card = uint32_t{c.u16(headers + 4 * i + 2)} + 1;
    if (key <= prev_key) return std::nullopt;
    prev_key = key;
    // Requiring equality rules out gaps and overlaps between containers.
    if (offsets && c.u32(offset_table + 4 * i) != c.pos) return std::nullopt;
    // Container 10 has its flag in byte 1, bit 2.
    bool run = !run_flags.empty() && (static_cast<uint8_t>(run_flags[i / 8]) >> (i % 8)) & 1;
    bool ok = run ? check_runs(c, card)
                  : card > kArrayMax ? check_bitmap(c, card) : check_array(c, card);
    if (!ok) return std::nullopt;
  }
  return c.pos;
}

}  // namespace quendal::roaring_format
