// Graph row ordering and finishing; see row_order.h.
#include "query/rows/row_order.h"

#include <unordered_set>

#include "common/json_key.h"
#include "common/json_writer.h"
#include "common/number_order.h"

namespace quendal::query {

// Copies what the comparison needs into a key that stands apart from the row. A null row, a row
// that is not an object and a row without the member all leave through the default key, block
// Missing.
RowSortKey row_sort_key(const json::Value* row, std::string_view key) {
  RowSortKey k;
  const json::Value* v = row && row->is_object() ? row->find(key) : nullptr;
  if (!v) return k;
  if (v->is_number()) {
    k.block = RowSortKey::Block::Number;
    // Kept as a JSON value, not narrowed to a double, so compare_row_keys can compare it exactly.
    k.number = *v;
  } else if (v->is_string()) {
    k.block = RowSortKey::Block::Text;
    k.text = v->as_string();
  } else {
    k.block = RowSortKey::Block::Other;
    // Null, booleans, arrays and objects land here, so a member that is present but null is Other
    // and not Missing.
    k.text = json::to_string(*v);
  }
  return k;
}

Ordering compare_row_keys(const RowSortKey& a, const RowSortKey& b) {
  // Relies on the declaration order of Block; moving an enumerator changes the sort order.
  if (a.block != b.block) return a.block < b.block ? Ordering::Less : Ordering::Greater;
  if (a.block == RowSortKey::Block::Number) {
    switch (json::compare_numbers_exact(a.number, b.number)) {
      case json::NumberOrder::Less: return Ordering::Less;
      case json::NumberOrder::Greater: return Ordering::Greater;
      case json::NumberOrder::Equal: return Ordering::Equal;
      case json::NumberOrder::Unordered: return Ordering::Equal;
    }
    return Ordering::Equal;
  }
  // Two Missing keys reach this too, and tie because both texts are empty.
  int c = a.text.compare(b.text);
  return c < 0 ? Ordering::Less : c > 0 ? Ordering::Greater : Ordering::Equal;
}

namespace {

// The permutation that orders `keys`, stable in both directions.
std::vector<uint32_t> sorted_order(const std::vector<RowSortKey>& keys, bool ascending) {
  std::vector<uint32_t> order(keys.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  robust_stable_sort(order, [&](uint32_t a, uint32_t b) {
    Ordering o = compare_row_keys(keys[a], keys[b]);
    // The verdict is reversed, not the finished permutation, so tied rows keep their input order:
    // keys 2, 1, 2 descending give 0, 2, 1.
    return ascending ? o : reverse(o);
  });
  return order;
}

template <typename T, typename PayloadOf>
void permute_by_key(std::vector<T>& rows, const RowOrder& order, PayloadOf payload_of) {
  if (rows.size() < 2) return;
  std::vector<RowSortKey> keys;
  keys.reserve(rows.size());
  for (const T& row : rows) keys.push_back(row_sort_key(payload_of(row), order.key));
  std::vector<uint32_t> perm = sorted_order(keys, order.ascending);
  std::vector<T> out;
  out.reserve(rows.size());
  // perm holds source positions: keys 3, 1, 2 ascending give 1, 2, 0. Each index occurs once, so
  // no row is moved from twice.
  for (uint32_t i : perm) out.push_back(std::move(rows[i]));
  rows = std::move(out);
}

}  // namespace

void order_rows_by_key(HitRecords& rows, const RowOrder& order) {
  // Only the payload is looked at; a record without one sorts as Missing.
  permute_by_key(rows, order, [](const HitRecord& r) { return r.payload ? &*r.payload : nullptr; });
}

HitRecords finish_rows(std::vector<json::Value> rows, const std::optional<RowOrder>& order,
                       std::optional<uint64_t> limit) {
  // Ordering must come before the cut, or the limit would keep the first rows met instead of the
  // first in order.
  if (order) permute_by_key(rows, *order, [](const json::Value& v) { return &v; });
  if (limit && rows.size() > *limit) rows.resize(*limit);
  HitRecords out;
  out.reserve(rows.size());
  for (json::Value& row : rows) out.push_back(HitRecord{std::string(), std::move(row), 0});
  return out;
}

std::string distinct_key(const std::optional<json::Value>& payload, const std::vector<std::string_view>& hidden) {
  if (!payload) return "null";
  if (!payload->is_object() || hidden.empty()) return json::key_text(*payload);
  // The hidden members are left out of a copy, so the row itself still carries them.
  json::Object visible;
  for (const auto& [name, value] : payload->as_object()) {
    bool drop = false;
    for (std::string_view h : hidden) drop = drop || name == h;
    if (!drop) visible.insert_or_assign(name, value);
  }
  return json::key_text(json::Value(std::move(visible)));
}

void keep_distinct_rows(HitRecords& rows, const std::vector<std::string_view>& hidden) {
  std::unordered_set<std::string> seen;
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!seen.insert(distinct_key(rows[i].payload, hidden)).second) continue;
    // kept never passes i, so survivors only move forward: keys A, B, A, C put C into slot 2 and
    // the resize leaves three rows.
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
}

}  // namespace quendal::query
