// Aggregates answered from field indexes instead of payloads. Both ways
// give exactly the values of the general ways (grouping.h) or decline, in
// which case the general way runs. An index is read only where reading it
// costs less than the payload reads it saves:
//
// - The one row takes the index way when the rows it aggregates are the
//   keys of a stretch of the index: every member of the collection (no
//   filter), or the members in a range on the aggregated field itself
//   (WHERE s > 10 AND s <= 20 for SUM(s)), read key by key with the
//   count of each key's ids, no id looked up. Any other filter (WHERE
//   g = 0, WHERE _key = ...) leaves the rows to the pipeline, and their
//   payloads cost what they cost on an unindexed field; reading a whole
//   index to aggregate a few rows never pays.
// - COUNT(*) is a count of ids. SUM and AVG fold the number keys only
//   when the sum is the same in every order of its terms (integers whose
//   magnitudes sum below 2^53), since the pipeline's order is not the
//   index's. COUNT(f), MIN and MAX over every member are answered only
//   when f's index holds every member of the collection (members whose f
//   is an array or object are not in an index, and COUNT counts them);
//   MIN and MAX take the first and last number or text key, numbers below
//   texts. A zero MIN or MAX declines: the index keeps -0.0 and 0.0 as
//   one key, the payloads do not.
// - COUNT(DISTINCT f) always declines.
//
// Grouping answers a one-field GROUP BY over a whole collection (no WHERE,
// HAVING or OFFSET) whose items are the group field and aggregates. Group
// keys of the general way are JSON texts, under which 1 and 1.0 are two
// groups while an index holds one number key; so this way declines when
// the group field's index holds a number key. The group column is the
// member as stored in the group's first node, one payload read per group.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "query/rows/grouping.h"
#include "query/rows/hit_record.h"
#include "query/plan/step.h"

namespace quendal {
class StoreView;
}

namespace quendal::query {

// The aggregate row over the pipeline's ids, or none to decline.
std::optional<HitRecords> index_aggregate_row(const StoreView& db, std::span<const uint64_t> ids,
                                              const std::vector<Step>& plan, const RowSteps& steps);

// The group rows in the order of their first nodes, or sorted by the
// group-row order under ORDER BY; none to decline. Runs without the pipeline; DISTINCT,
// OFFSET and LIMIT are the caller's, as on the general way.
std::optional<HitRecords> index_group_rows(const StoreView& db, const std::vector<Step>& plan,
                                           const RowSteps& steps);

}  // namespace quendal::query
