// CRC-32C by table (built at compile time) or by the SSE4.2 instruction,
// chosen once per process. The hardware form runs three streams side by
// side over large buffers (the instruction has a latency of three cycles
// and a throughput of one) and joins them by a multiplication in the CRC's
// field, computed with the shift operators below; hot loop, no allocation.
#include "common/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace quendal {
namespace {

constexpr uint32_t kPoly = 0x82F63B78u;

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = make_table();

#if defined(__x86_64__)

// Multiplication modulo the polynomial, reflected bit order.
uint32_t gf_multiply(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (int i = 0; i < 32; ++i) {
    if (a & 0x80000000u) product ^= b;
    a <<= 1;
    b = (b & 1) ? (b >> 1) ^ kPoly : b >> 1;
  }
  return product;
}

// x^(8 * bytes) modulo the polynomial: the factor that moves a CRC state
// past `bytes` zero bytes.
uint32_t shift_factor(uint64_t bytes) {
  uint32_t result = 0x80000000u;  // x^0
  uint32_t square = 0x00800000u;  // x^8
  for (uint64_t n = bytes; n; n >>= 1) {
    if (n & 1) result = gf_multiply(result, square);
    square = gf_multiply(square, square);
  }
  return result;
}

constexpr size_t kStripe = 8192;  // bytes per stream in one round

__attribute__((target("sse4.2"))) uint64_t crc_words(uint64_t state, const unsigned char* p, size_t words) {
  for (size_t i = 0; i < words; ++i) {
    uint64_t w;
    std::memcpy(&w, p + 8 * i, 8);
    state = _mm_crc32_u64(state, w);
  }
  return state;
}

__attribute__((target("sse4.2"))) uint32_t update_hardware(uint32_t state, std::string_view bytes) {
  static const uint32_t kShift = shift_factor(kStripe);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  uint64_t s = state;
  while (n >= 3 * kStripe) {
    uint64_t a = s, b = 0, c = 0;
    for (size_t i = 0; i < kStripe; i += 8) {
      uint64_t wa, wb, wc;
      std::memcpy(&wa, p + i, 8);
      std::memcpy(&wb, p + kStripe + i, 8);
      std::memcpy(&wc, p + 2 * kStripe + i, 8);
      a = _mm_crc32_u64(a, wa);
      b = _mm_crc32_u64(b, wb);
      c = _mm_crc32_u64(c, wc);
    }
    // CRC(A B C) = shift(shift(a) ^ b) ^ c for the raw (unfinalised) states.
    s = gf_multiply(gf_multiply(static_cast<uint32_t>(a), kShift) ^ static_cast<uint32_t>(b), kShift) ^
        static_cast<uint32_t>(c);
    p += 3 * kStripe;
    n -= 3 * kStripe;
  }
  s = crc_words(s, p, n / 8);
  p += n / 8 * 8;
  n %= 8;
  uint32_t s32 = static_cast<uint32_t>(s);
  for (size_t i = 0; i < n; ++i) s32 = _mm_crc32_u8(s32, p[i]);
  return s32;
}

bool has_hardware() {
  static const bool yes = __builtin_cpu_supports("sse4.2");
  return yes;
}

#endif

}  // namespace

uint32_t crc32c_update_table(uint32_t state, std::string_view bytes) {
  for (char ch : bytes) state = kTable[(state ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (state >> 8);
  return state;
}

uint32_t crc32c_update(uint32_t state, std::string_view bytes) {
#if defined(__x86_64__)
  if (has_hardware()) return update_hardware(state, bytes);
#endif
  return crc32c_update_table(state, bytes);
}

uint32_t crc32c(std::string_view bytes) { return crc32c_final(crc32c_update(crc32c_init(), bytes)); }

uint32_t crc32c_mask(uint32_t crc) { return ((crc >> 15) | (crc << 17)) + 0xA282EAD8u; }

}  // namespace quendal
