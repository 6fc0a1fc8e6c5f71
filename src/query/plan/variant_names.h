// Lookup of a variant by its name, as every kind-name table of the plan
// model uses it: exact, case-sensitive comparison of the whole name.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace quendal::query {

// The position of `name` in `names`, or -1. For the short member lists of
// records.
inline int find_name(std::span<const std::string_view> names, std::string_view name) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<int>(i);
  return -1;
}

// The same lookup through a small open-addressing table, for the long kind
// lists that every step and score expression read goes through: one probe
// and one comparison for a known name in the common case.
class NameIndex {
 public:
  explicit NameIndex(std::span<const std::string_view> names) : names_(names) {
    slots_.fill(-1);
    for (size_t i = 0; i < names.size(); ++i) {
      size_t s = hash(names[i]);
      while (slots_[s] >= 0) s = (s + 1) % kSlots;
      slots_[s] = static_cast<int16_t>(i);
    }
  }

  int find(std::string_view name) const {
    for (size_t s = hash(name);; s = (s + 1) % kSlots) {
      int i = slots_[s];
      if (i < 0) return -1;
      if (names_[static_cast<size_t>(i)] == name) return i;
    }
  }

 private:
  static constexpr size_t kSlots = 256;  // more than twice the longest list

  static size_t hash(std::string_view s) {
    if (s.empty()) return 0;
    uint32_t h = static_cast<uint32_t>(s.size()) * 131u;
    h = h * 31u + static_cast<unsigned char>(s.front());
    h = h * 31u + static_cast<unsigned char>(s[s.size() / 2]);
    h = h * 31u + static_cast<unsigned char>(s.back());
    return (h ^ (h >> 7)) % kSlots;
  }

  std::span<const std::string_view> names_;
  std::array<int16_t, kSlots> slots_;
};

}  // namespace quendal::query
