// The published portable Roaring serialization, checked before it is
// handed to the bitmap library, which trusts container contents. Bitmaps
// come from files (gin.bin, the postings of search.bin), so every claim of
// the bytes is verified:
//   u32 cookie: 12346, then u32 container count n (no run containers), or
//               12347 | (n - 1) << 16, then ceil(n / 8) bytes of run flags
//   n x (u16 key, u16 cardinality - 1), keys strictly ascending
//   n x u32 container offsets (always with 12346, with 12347 when n >= 4),
//               each the position of its container
//   containers: run (u16 count, then (u16 start, u16 length - 1) pairs,
//               sorted, disjoint, inside 16 bits), bitmap (8192 bytes, for
//               cardinality above 4096; its popcount is the cardinality) or
//               array (cardinality u16 values, strictly ascending).
// At most 65536 containers; every run container's run lengths add up to
// its declared cardinality.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace quendal::roaring_format {

constexpr uint32_t kCookieNoRuns = 12346;
constexpr uint32_t kCookieRuns = 12347;

// The byte length of the sound bitmap at the start of `bytes`, or nullopt.
std::optional<size_t> check_portable(std::string_view bytes);

}  // namespace quendal::roaring_format
