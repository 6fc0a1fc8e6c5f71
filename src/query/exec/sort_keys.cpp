// The value order of ORDER BY and of index-served GROUP BY rows.
#include "query/exec/sort_keys.h"

#include <string_view>

#include "common/number_order.h"

namespace quendal::query {
namespace {

// The place of a value's kind in the order; the numbers share one, and
// the two booleans each have their own.
enum class KindRank : uint8_t { Null, False, True, Number, Text, Array, Object };

// Booleans are ranked by value, so false against true is settled by rank alone and two equal ranks
// leave nothing more to compare.
KindRank rank_of(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return KindRank::Null;
    case json::Kind::Bool: return v.as_bool() ? KindRank::True : KindRank::False;
    case json::Kind::Int: return KindRank::Number;
    case json::Kind::UInt: return KindRank::Number;
    case json::Kind::Float: return KindRank::Number;
    case json::Kind::String: return KindRank::Text;
    case json::Kind::Array: return KindRank::Array;
    case json::Kind::Object: return KindRank::Object;
  }
  return KindRank::Object;
}

// Bytes compare as unsigned values, so UTF-8 texts sort by code point, not by locale or case; a
// prefix sorts before the longer text, "ab" before "abc".
Ordering compare_texts(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? Ordering::Less : c > 0 ? Ordering::Greater : Ordering::Equal;
}

// A null row, a row that is not an object and an absent member all give nullptr, which
// compare_sort_keys treats as one case: missing.
const json::Value* member_of(const json::Value* row, std::string_view field) {
  if (row == nullptr || !row->is_object()) return nullptr;
  return row->find(field);
}

// The whole order is reversed, missing values included: they come first ascending and last
// descending.
Ordering directed(Ordering o, bool ascending) { return ascending ? o : reverse(o); }

template <typename T>
Ordering compare_plain(T a, T b) {
  return a < b ? Ordering::Less : b < a ? Ordering::Greater : Ordering::Equal;
}

// Two numbers by exact value; a NaN (the one case the exact order leaves
// unordered) takes its place from compare_numbers. Hot in every sort: two
// numbers of one kind, the common case, compare directly.
Ordering compare_number_values(const json::Value& a, const json::Value& b) {
  if (a.kind() == b.kind()) {
    switch (a.kind()) {
      case json::Kind::Float: return compare_numbers(*a.as_f64(), *b.as_f64());
      case json::Kind::UInt: return compare_plain(*a.as_u64(), *b.as_u64());
      case json::Kind::Int: return compare_plain(*a.as_i64(), *b.as_i64());
      case json::Kind::Null: case json::Kind::Bool: case json::Kind::String:
      case json::Kind::Array: case json::Kind::Object: break;
    }
  }
  // Mixed kinds must not be compared as doubles: the integer 9007199254740993 would round to
  // 9007199254740992.0 and tie with that float, while the exact order gives Greater.
  switch (json::compare_numbers_exact(a, b)) {
    case json::NumberOrder::Less: return Ordering::Less;
    case json::NumberOrder::Equal: return Ordering::Equal;
    case json::NumberOrder::Greater: return Ordering::Greater;
    case json::NumberOrder::Unordered: return compare_numbers(*a.as_f64(), *b.as_f64());
  }
  return Ordering::Equal;
}

}  // namespace

// A missing value sorts before everything, JSON null included, and two missing values tie.
Ordering compare_sort_keys(const json::Value* a, const json::Value* b) {
  if (a == nullptr || b == nullptr) {
    if (a == nullptr && b == nullptr) return Ordering::Equal;
    return a == nullptr ? Ordering::Less : Ordering::Greater;
  }
  KindRank ra = rank_of(*a), rb = rank_of(*b);
  // The declaration order of KindRank is the sort order itself, so moving an enumerator changes
  // query results.
  if (ra != rb) return ra < rb ? Ordering::Less : Ordering::Greater;
  switch (ra) {
    case KindRank::Number: return compare_number_values(*a, *b);
    case KindRank::Text: return compare_texts(a->as_string(), b->as_string());
    case KindRank::Null: return Ordering::Equal;
    case KindRank::False: return Ordering::Equal;
    case KindRank::True: return Ordering::Equal;
    // Arrays tie with arrays and objects with objects whatever they hold; a later key or the
    // caller's sort decides their order.
    case KindRank::Array: return Ordering::Equal;
    case KindRank::Object: return Ordering::Equal;
  }
  return Ordering::Equal;
}

Ordering compare_sort_keys(const std::optional<json::Value>& a, const std::optional<json::Value>& b) {
  return compare_sort_keys(a ? &*a : nullptr, b ? &*b : nullptr);
}

Ordering compare_by_sort_keys(SortKeyList keys, std::span<const std::optional<json::Value>> a,
                              std::span<const std::optional<json::Value>> b) {
  for (size_t i = 0; i < keys.size(); ++i) {
    // Values match keys by position; a row with fewer values than keys reads as missing for the
    // rest.
    const json::Value* va = i < a.size() && a[i] ? &*a[i] : nullptr;
    const json::Value* vb = i < b.size() && b[i] ? &*b[i] : nullptr;
    // The first key that differs decides. With keys x ascending and y descending, rows (1, 5) and
    // (1, 7) tie on x; y gives Less, reversed to Greater, so (1, 7) comes first.
    Ordering r = directed(compare_sort_keys(va, vb), keys[i].second);
    if (r != Ordering::Equal) return r;
  }
  return Ordering::Equal;
}

// Here each key is looked up by name in the row, so a null row counts as missing every field.
Ordering compare_by_sort_keys(SortKeyList keys, const json::Value* a, const json::Value* b) {
  for (const auto& [field, ascending] : keys) {
    Ordering r = directed(compare_sort_keys(member_of(a, field), member_of(b, field)), ascending);
    if (r != Ordering::Equal) return r;
  }
  return Ordering::Equal;
}

}  // namespace quendal::query
