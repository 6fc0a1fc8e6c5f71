// gin.bin: every GIN index, so that an open need not re-read every
// payload. All integers little-endian.
//   "QDGIN001"  u32 section count, then per section:
//   u16 L, field name   u32 version 3
//   u64 N, N x u64 ids (ordinal order)
//   u32 K, K x (u32 trigram key, u64 offset, u32 length), keys ascending,
//          offsets the running sums of the lengths
//   u64 B, B bytes: the posting sets in key order, portable Roaring
//          without run containers
// The reader takes bytes (a file read or a fetched object), checks every
// count against the bytes that remain before reserving memory, and checks
// each bitmap before decoding it (common/roaring_format.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "text_index/gin_index.h"

namespace quendal::gin_file {

constexpr std::string_view kMagic = "QDGIN001";
constexpr uint32_t kVersion = 3;

// Refuses names and counts that do not fit their fields.
Result<std::string> encode(const std::vector<const GinIndex*>& indexes);

// The sections in file order.
Result<std::vector<GinIndex>> decode(std::string_view bytes);

}  // namespace quendal::gin_file
