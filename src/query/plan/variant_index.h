// The position of an alternative in a std::variant, as a constant: the
// kind lists of steps and score expressions name their alternatives'
// positions through it (`step_index<Step::Take>`, `score_index<...>`), so
// a named kind and its place in the variant cannot drift apart.
#pragma once

#include <cstddef>
#include <type_traits>
#include <variant>

namespace quendal::query::detail {

// `value` is the position of T among Ts, or sizeof...(Ts) when T is not
// one of them.
template <typename T, typename V>
struct IndexIn;
template <typename T, typename... Ts>
struct IndexIn<T, std::variant<Ts...>> {
  static constexpr size_t value = [] {
    constexpr bool match[] = {std::is_same_v<T, Ts>...};
    for (size_t i = 0; i < sizeof...(Ts); ++i)
      if (match[i]) return i;
    return sizeof...(Ts);
  }();
};

}  // namespace quendal::query::detail
