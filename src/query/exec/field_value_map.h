// The answer of a pipeline's Where step from a field index, kept to the
// contract of storage/index/field_index.h: an index answers a step with
// exactly the members that the per-node test of that step keeps, or not at
// all. It reads no payload, except those of the ids under a shared number
// key at the edge of the answer (integers past 2^53), which the per-node
// test decides one by one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "query/plan/step.h"
#include "storage/index/field_index.h"

namespace quendal {
class StoreView;
}

namespace quendal::query {

// Answers the first eligible step of `steps` (the steps that follow a
// Collection source) from an index of the collection, folding a later
// opposite bound on the same field into the same range; none when no step
// is eligible.
std::optional<IndexNarrowing> field_value_map(const StoreView& db, uint64_t collection_hash,
                                              std::span<const Step> steps);

}  // namespace quendal::query
