// Lookup of a variant by its name, as every kind-name table of the plan
// model uses it: exact, case-sensitive comparison of the whole name.
#pragma once

#include <span>
#include <string_view>

namespace quendal::query {

// The position of `name` in `names`, or -1.
inline int find_name(std::span<const std::string_view> names, std::string_view name) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<int>(i);
  return -1;
}

}  // namespace quendal::query
