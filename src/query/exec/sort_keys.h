// How the query layer orders JSON rows. `compare_sort_keys` is the value
// ordering of every ORDER BY over document fields; `compare_by_sort_keys`
// applies it over a list of (field, ascending) keys, to the rows of the
// Sort step and to group rows alike, so that a group served from a field
// index comes out in the same order as one built by the general path.
//
// None of them is a strict weak ordering for every input (mixed kinds and
// NaN compare Equal), so they must only be used through
// `robust_stable_sort`.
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

// nullptr stands for an absent value. Absent < present; texts bytewise;
// numbers as doubles (NaN Equal to all); false < true; every other pair,
// null included, Equal. Always ascending: callers reverse for DESC.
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
