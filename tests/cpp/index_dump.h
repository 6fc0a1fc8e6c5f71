// Field-index entries as text lines ("+3.000000: 12 40"), so that the
// index tests compare a whole index, or an image against the in-memory
// index it came from, in one readable assertion. A number key carries its
// sign, so -0 and +0 stay apart.
#pragma once

#include <cmath>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "storage/index/field_index.h"

namespace quendal::test_support {

inline std::string key_text(const IndexKey& key) {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, IndexKey::Null>) return "null";
        else if constexpr (std::is_same_v<K, IndexKey::Bool>) return k.value ? "true" : "false";
        else if constexpr (std::is_same_v<K, IndexKey::Number>) {
          return (std::signbit(k.value) ? "-" : "+") + std::to_string(std::fabs(k.value));
        } else return "'" + k.value + "'";
      },
      key.kind);
}

inline std::vector<std::string> dump(const std::vector<IndexEntry>& entries) {
  std::vector<std::string> out;
  for (const IndexEntry& e : entries) {
    std::string line = key_text(e.key) + ":";
    for (NodeId id : e.ids) line += " " + std::to_string(id);
    out.push_back(line);
  }
  return out;
}

}  // namespace quendal::test_support
