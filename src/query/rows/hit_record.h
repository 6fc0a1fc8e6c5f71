// One result row of a query before it becomes a Python Hit: the slug of the
// node it was made from (empty for group, aggregate and graph rows), the
// row itself (an object of output columns or a whole payload; none when
// the row has no payload), and the node's id (0 when no single node made
// it). The id never leaves the runner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_value.h"

namespace quendal::query {

struct HitRecord {
  std::string key;
  std::optional<json::Value> payload;
  uint64_t node_id = 0;
  // The row already written as compact JSON text, set instead of `payload`
  // by the row makers of a query that asked for text rows
  // (PlannedQuery::text_rows).
  std::optional<std::string> text = std::nullopt;
};

using HitRecords = std::vector<HitRecord>;

}  // namespace quendal::query
