// The order of index keys and the key of a JSON value.
#include "storage/index/index_key.h"

#include <type_traits>

namespace quendal {

// Zero is tested by value, so -0.0 == 0 holds and both zeros leave as +0.0; a NaN fails the test
// and keeps its bits.
IndexKey IndexKey::number(double value) {
  return IndexKey{Number{value == 0 ? 0.0 : value}};
}

std::strong_ordering operator<=>(const IndexKey& a, const IndexKey& b) {
  // The alternatives' order in Kind is the sort order of kinds, so reordering that variant would
  // reorder every index.
  if (a.kind.index() != b.kind.index()) return a.kind.index() <=> b.kind.index();
  return std::visit(
      [&](const auto& x) -> std::strong_ordering {
        using K = std::decay_t<decltype(x)>;
        // Cannot throw: the kinds were found equal above.
        const K& y = std::get<K>(b.kind);
        if constexpr (std::is_same_v<K, IndexKey::Null>) {
          return std::strong_ordering::equal;
        } else if constexpr (std::is_same_v<K, IndexKey::Bool>) {
          return x.value <=> y.value;
        } else if constexpr (std::is_same_v<K, IndexKey::Number>) {
          // Comparing doubles directly would give a partial ordering with NaN unordered; integer
          // ranks give the strong one a sorted index needs.
          return number_rank(x.value) <=> number_rank(y.value);
        } else {
          return x.value <=> y.value;  // bytewise: std::string compares as unsigned char
        }
      },
      a.kind);
}

std::optional<IndexKey> index_key_of(const json::Value& value) {
  if (value.is_null()) return IndexKey{IndexKey::Null{}};
  if (value.is_bool()) return IndexKey{IndexKey::Bool{value.as_bool()}};
  // 2^53 and 2^53 + 1 both get the key 2^53.
  if (value.is_number()) return IndexKey::number(*value.as_f64());
  if (value.is_string()) return IndexKey{IndexKey::Str{value.as_string()}};
  return std::nullopt;
}

}  // namespace quendal
