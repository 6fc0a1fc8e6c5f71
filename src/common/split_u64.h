// A 64-bit unsigned value held as two 32-bit halves, so that it needs only
// 4-byte alignment. A struct that mixes 8-byte and 4-byte fields can then
// be laid out without tail padding (a 20-byte edge list entry instead of
// 24) and without a packing pragma: every field of the struct stays at its
// natural alignment, so a reference bound to a field is never misaligned.
//
// The value converts to and from uint64_t implicitly and is read as a
// value, never through a uint64_t reference. Comparisons go through the
// conversion, so it compares with itself and with any integer the way a
// uint64_t does. Code that deduces a type from a field (auto, a template
// argument) gets SplitU64 and converts where it needs the integer.
#pragma once

#include <cstdint>
#include <type_traits>

namespace quendal {

class SplitU64 {
 public:
  constexpr SplitU64() = default;
  constexpr SplitU64(uint64_t v)  // NOLINT: implicit by design
      : lo_(static_cast<uint32_t>(v)), hi_(static_cast<uint32_t>(v >> 32)) {}
  constexpr operator uint64_t() const { return (uint64_t{hi_} << 32) | lo_; }  // NOLINT

 private:
  // Low half first: on a little-endian machine the bytes are those of the
  // uint64_t. No member initialisers, so that the type stays trivial like
  // the integer it replaces (value-initialisation still zeroes it).
  uint32_t lo_;
  uint32_t hi_;
};

static_assert(sizeof(SplitU64) == 8 && alignof(SplitU64) == 4);
static_assert(std::is_trivial_v<SplitU64>);

}  // namespace quendal
