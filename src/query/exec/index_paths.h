// The pipeline's index shortcuts: answers read from an ordered field index
// instead of the members' payloads. Every shortcut gives exactly the ids
// the step-by-step run gives, in the same order except among ids whose
// sort keys are equal; where that cannot be shown it declines and the
// ordinary step runs. In particular:
// - ranges answer only number keys (a lower bound alone runs to +inf, an
//   upper bound alone from -inf), since the scan's comparisons pass only
//   numbers; a NaN bound answers nothing;
// - equality with null, and an IN list holding null, an array or an
//   object, are left to the scan, which tells a null member from a
//   missing one and compares arrays;
// - an index knows only the members of its collection, so the filter and
//   sort paths apply only while the list holds nothing else
//   (`Pipeline::members_only`), and the paths that order by the index
//   apply only when the index holds every member of the collection
//   (members whose value is an array or object are not in it);
// - a number key from 2^53 up may hold integers of several values: the
//   ids of such a key at a range's edge are tested on their payloads
//   (field_value_map.h), and a walk in key order puts them in the order
//   of their values.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/index/field_index.h"

#include "query/exec/id_set.h"
#include "query/exec/pipeline.h"

namespace quendal::query {

// [`Collection`, one-key `Sort`, then only `ScoreProject`, `Distinct`,
// `Select` and at least one `Take`]: the first L ids of the index order,
// L the smallest `Take`. Tried before the first step; declines once the
// plan is grouped.
std::optional<std::vector<uint64_t>> covered_top_k(const Pipeline& p);

// The `Collection` source at `pos` answered through an index: the list is
// set and the steps the index answered are marked consumed. False when no
// shortcut applies.
bool collection_from_index(Pipeline& p, size_t pos, uint64_t collection_hash);

// The ids an index admits for a field filter (`WhereEq` to `WhereIn`), or
// none when the filter must scan.
std::optional<IdSet> index_filter_candidates(const Pipeline& p, const Step& step);

// A one-key `Sort` at `pos` answered by walking the index in key order.
bool sort_from_index(Pipeline& p, const Step::Sort& sort, size_t pos);

// The ids filed under the Null key of `index`, which holds both members
// whose `field` is null and members that lack it: how many there are, and
// how many of them hold null. Reads those members' payloads.
struct NullKeyRun {
  size_t ids = 0;
  size_t nulls = 0;
};
NullKeyRun null_key_run(const StoreView& db, FieldIndexRef index, std::string_view field);

}  // namespace quendal::query
