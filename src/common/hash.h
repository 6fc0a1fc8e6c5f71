// SeaHash with its default seeds (the 64-bit key of slugs, edge types,
// collection names and edge keys) and the CRC-32 of zlib (log frames, the
// field table and binary payload records).
#pragma once

#include <cstdint>
#include <string_view>

namespace quendal {

uint64_t seahash(std::string_view bytes);
uint32_t crc32(std::string_view bytes);
uint32_t crc32_update(uint32_t crc, std::string_view bytes);

}  // namespace quendal
