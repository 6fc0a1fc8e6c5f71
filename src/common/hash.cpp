// SeaHash over a byte string with the default seeds, and zlib's CRC-32.
#include "common/hash.h"

#include <zlib.h>

#include <cstring>

namespace quendal {
namespace {

constexpr uint64_t kSeedA = 0x16f11fe89b0d677cULL;
constexpr uint64_t kSeedB = 0xb480a793d8e6c86cULL;
constexpr uint64_t kSeedC = 0x6fe2e5aaf078ebc9ULL;
constexpr uint64_t kSeedD = 0x14f994a4c5259381ULL;
constexpr uint64_t kPrime = 0x6eed0e9da4d94a4fULL;

inline uint64_t diffuse(uint64_t x) {
  x *= kPrime;
  uint64_t a = x >> 32;
  uint64_t b = x >> 60;
  x ^= a >> b;
  x *= kPrime;
  return x;
}

inline uint64_t read_word(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);  // the hash is defined on little-endian words
  return w;
}

// Up to seven trailing bytes, little-endian, zero-padded.
inline uint64_t read_tail(const unsigned char* p, size_t n) {
  uint64_t w = 0;
  for (size_t i = 0; i < n; ++i) w |= static_cast<uint64_t>(p[i]) << (8 * i);
  return w;
}

}  // namespace

uint64_t seahash(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t len = bytes.size();
  uint64_t lanes[4] = {kSeedA, kSeedB, kSeedC, kSeedD};
  size_t i = 0;
  // Whole 32-byte blocks: one word into each of the four lanes.
  for (; i + 32 <= len; i += 32) {
    lanes[0] = diffuse(lanes[0] ^ read_word(p + i));
    lanes[1] = diffuse(lanes[1] ^ read_word(p + i + 8));
    lanes[2] = diffuse(lanes[2] ^ read_word(p + i + 16));
    lanes[3] = diffuse(lanes[3] ^ read_word(p + i + 24));
  }
  // The rest: whole words, then a zero-padded partial word, lane by lane.
  for (int lane = 0; i < len; ++lane) {
    size_t n = len - i < 8 ? len - i : 8;
    uint64_t w = n == 8 ? read_word(p + i) : read_tail(p + i, n);
    lanes[lane] = diffuse(lanes[lane] ^ w);
    i += n;
  }
  uint64_t a = lanes[0] ^ lanes[1];
  uint64_t c = lanes[2] ^ lanes[3];
  a ^= c;
  a ^= static_cast<uint64_t>(len);
  return diffuse(a);
}

uint32_t crc32_update(uint32_t crc, std::string_view bytes) {
  // zlib takes lengths as uInt; feed very large inputs in slices.
  const auto* p = reinterpret_cast<const Bytef*>(bytes.data());
  size_t left = bytes.size();
  uLong c = crc;
  while (left > 0) {
    uInt n = left > (1u << 30) ? (1u << 30) : static_cast<uInt>(left);
    c = ::crc32(c, p, n);
    p += n;
    left -= n;
  }
  return static_cast<uint32_t>(c);
}

uint32_t crc32(std::string_view bytes) { return crc32_update(0, bytes); }

}  // namespace quendal
