// How the query layer orders JSON rows. `compare_sort_keys` is the value
// ordering of every ORDER BY over document fields; `compare_by_sort_keys`
// applies it over a list of (field, ascending) keys, to the rows of the
// Sort step and to group rows alike, so that a group served from a field
// index comes out in the same order as one built by the general path.
//
// The order is total over absence and every JSON value, so a stable sort
// has one answer, a top-k selection gives that answer's head, and an
// ordered field index (which keeps the same order for the kinds it holds,
// storage/index/index_key.h) can stand in for the sort. Ascending:
//
//   absent < null < false < true < numbers < texts < arrays < objects
//
// Numbers compare by exact value (so 1 ties with 1.0, and 2^62 + 1 follows
// 2^62 though both round to one double), a NaN after every number and tied
// with another NaN; texts by their
// UTF-8 bytes, a prefix first. Two nulls, two arrays or two objects tie.
// DESC reverses the whole order, so absent values come last.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/json_value.h"
#include "query/exec/robust_sort.h"

namespace quendal::query {

// (field name, ascending); the first key decides first.
using SortKeyList = std::span<const std::pair<std::string, bool>>;

// Two doubles by value, a NaN after every number and tied with another
// NaN: the number part of the order above for doubles, and the order of
// every score sort (BM25, vector distances, ST_DISTANCE, expressions).
inline Ordering compare_numbers(double a, double b) {
  if (a < b) return Ordering::Less;
  if (b < a) return Ordering::Greater;
  bool a_nan = a != a, b_nan = b != b;
  return a_nan == b_nan ? Ordering::Equal : a_nan ? Ordering::Greater : Ordering::Less;
}

// nullptr stands for an absent value. Always ascending: callers reverse
// for DESC.
Ordering compare_sort_keys(const json::Value* a, const json::Value* b);
Ordering compare_sort_keys(const std::optional<json::Value>& a, const std::optional<json::Value>& b);

// Rows of the pipeline's Sort step: key number i is slot i of each list, a
// missing slot counting as absent.
Ordering compare_by_sort_keys(SortKeyList keys, std::span<const std::optional<json::Value>> a,
                              std::span<const std::optional<json::Value>> b);

// Rows held as JSON objects (nullptr or a non-object: no row object): each
// key is the top-level member named by the key's field.
Ordering compare_by_sort_keys(SortKeyList keys, const json::Value* a, const json::Value* b);

}  // namespace quendal::query
