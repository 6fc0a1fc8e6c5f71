// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78) and its masked
// form, the checksum that ends a transducer map. The checkpoint checks of
// an open run it over every file of a checkpoint, so it uses the SSE4.2
// crc32 instruction (three interleaved streams over large buffers) where
// the processor has it, and a table one byte at a time elsewhere; both
// give the same values.
#pragma once

#include <cstdint>
#include <string_view>

namespace quendal {

// Start with crc32c_init(), feed bytes, end with crc32c_final().
constexpr uint32_t crc32c_init() { return 0xFFFFFFFFu; }
uint32_t crc32c_update(uint32_t state, std::string_view bytes);
constexpr uint32_t crc32c_final(uint32_t state) { return state ^ 0xFFFFFFFFu; }

uint32_t crc32c(std::string_view bytes);

// Rotated right by 15 bits, plus 0xA282EAD8.
uint32_t crc32c_mask(uint32_t crc);

// The portable table form, for tests that compare the two.
uint32_t crc32c_update_table(uint32_t state, std::string_view bytes);

}  // namespace quendal
