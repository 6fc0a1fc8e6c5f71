// The ordering, finishing and de-duplication of graph query rows: the
// rows of MATCH queries, shortest paths and several-source queries are
// JSON objects keyed by output name, ordered by the value each holds under
// one key.
//
// The order: a row without the member first, then texts by their UTF-8
// bytes (a proper prefix first), then every other non-number by its compact
// JSON text, then numbers by exact value (a NaN ties with every number). It is a total preorder, so a stable
// sort keeps tied rows in their input order; descending is the exact
// reverse of ascending, ties included. Each row's key is computed once
// before sorting, never inside a comparison, and the rows are sorted with
// robust_stable_sort, so sorting never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "query/exec/robust_sort.h"
#include "query/rows/hit_record.h"

namespace quendal::query {

// The ordering key of one row under one member name.
struct RowSortKey {
  // Blocks in ascending order.
  enum class Block : uint8_t { Missing, Text, Other, Number };
  Block block = Block::Missing;
  json::Value number;   // Number: the number itself, compared by exact value
  std::string text;     // Text: the string itself; Other: its compact JSON text
};

RowSortKey row_sort_key(const json::Value* row, std::string_view key);
Ordering compare_row_keys(const RowSortKey& a, const RowSortKey& b);

// An ORDER BY of the graph forms: the output name and the direction.
struct RowOrder {
  std::string key;
  bool ascending = true;
};

// Reorders rows stably by their payloads' values under `order.key`.
void order_rows_by_key(HitRecords& rows, const RowOrder& order);

// Orders the rows (when an order is given), keeps the first `limit`, and
// wraps each as a record with an empty key.
HitRecords finish_rows(std::vector<json::Value> rows, const std::optional<RowOrder>& order,
                       std::optional<uint64_t> limit);

// The text DISTINCT compares: the key text (common/json_key.h, numbers by
// value) of the payload without the members named in `hidden` (only for an
// object payload).
std::string distinct_key(const std::optional<json::Value>& payload, const std::vector<std::string_view>& hidden);

// Keeps the first row of each distinct key, in order.
void keep_distinct_rows(HitRecords& rows, const std::vector<std::string_view>& hidden);

}  // namespace quendal::query
