// The value orderings of ORDER BY and of index-served GROUP BY rows.
#include "query/exec/sort_keys.h"

#include <string_view>

#include "common/json_writer.h"

namespace quendal::query {
namespace {

template <typename T>
Ordering three_way(const T& a, const T& b) {
  if (a < b) return Ordering::Less;
  if (b < a) return Ordering::Greater;
  return Ordering::Equal;  // also when either is NaN
}

const json::Value* member_of(const json::Value* row, std::string_view field) {
  if (row == nullptr || !row->is_object()) return nullptr;
  return row->find(field);
}

Ordering directed(Ordering o, bool ascending) { return ascending ? o : reverse(o); }

}  // namespace

Ordering compare_sort_keys(const json::Value* a, const json::Value* b) {
  if (a == nullptr || b == nullptr) {
    if (a == nullptr && b == nullptr) return Ordering::Equal;
    return a == nullptr ? Ordering::Less : Ordering::Greater;
  }
  if (a->is_string() && b->is_string()) return three_way(std::string_view(a->as_string()), std::string_view(b->as_string()));
  if (a->is_number() && b->is_number()) return three_way(*a->as_f64(), *b->as_f64());
  if (a->is_bool() && b->is_bool()) return three_way(a->as_bool(), b->as_bool());
  return Ordering::Equal;
}

Ordering compare_sort_keys(const std::optional<json::Value>& a, const std::optional<json::Value>& b) {
  return compare_sort_keys(a ? &*a : nullptr, b ? &*b : nullptr);
}

Ordering compare_by_sort_keys(SortKeyList keys, std::span<const std::optional<json::Value>> a,
                              std::span<const std::optional<json::Value>> b) {
  for (size_t i = 0; i < keys.size(); ++i) {
    const json::Value* va = i < a.size() && a[i] ? &*a[i] : nullptr;
    const json::Value* vb = i < b.size() && b[i] ? &*b[i] : nullptr;
    Ordering r = directed(compare_sort_keys(va, vb), keys[i].second);
    if (r != Ordering::Equal) return r;
  }
  return Ordering::Equal;
}

Ordering compare_by_sort_keys(SortKeyList keys, const json::Value* a, const json::Value* b) {
  for (const auto& [field, ascending] : keys) {
    Ordering r = directed(compare_sort_keys(member_of(a, field), member_of(b, field)), ascending);
    if (r != Ordering::Equal) return r;
  }
  return Ordering::Equal;
}

}  // namespace quendal::query
