// The CRC-32C table is built once at compile time.
#include "common/crc32c.h"

#include <array>

namespace quendal {
namespace {

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = make_table();

}  // namespace

uint32_t crc32c_update(uint32_t state, std::string_view bytes) {
  for (char ch : bytes) state = kTable[(state ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (state >> 8);
  return state;
}

uint32_t crc32c(std::string_view bytes) { return crc32c_final(crc32c_update(crc32c_init(), bytes)); }

uint32_t crc32c_mask(uint32_t crc) { return ((crc >> 15) | (crc << 17)) + 0xA282EAD8u; }

}  // namespace quendal
