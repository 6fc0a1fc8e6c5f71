// The field-filter arms of the pipeline: they narrow the working list in
// place, keeping its order, to the ids whose field value passes the step's
// condition. An id listed twice is tested twice; nothing is added.
//
// The value tests are those of the per-node predicate (step_predicate.h),
// so the arms and the predicate always agree. How a value is found:
// - a condition on a plain field over 64 ids or more takes the member
//   straight from payload bytes fetched in offset order, in batches;
// - otherwise each payload is read and parsed on its own.
// An ordered field index answers instead, without reading payloads, when
// it is known to give exactly the scan's answer (index_paths.h).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "query/exec/pipeline.h"

namespace quendal::query {

// `WhereEq` to `ArrayContains`, the step at `pos`. The value conditions
// on plain fields and the IS NULL, NOT and OR steps that directly follow
// it are tested in the same pass and marked consumed.
void filter_by_value(Pipeline& p, size_t pos);
// `WhereIsNull`, `WhereNot` or `WhereOr`, the step at `pos`. When its
// tests only read plain members, they are taken from the payload bytes as
// the value filters take theirs, in one pass with the filters that follow
// (marked consumed); otherwise each id is decided by the predicate.
// Either way a node's payload is read once, and the cancel hook is asked
// every few thousand nodes.
void filter_by_predicate(Pipeline& p, size_t pos);

// Keeps, in order, the ids whose named top-level members (`names` are
// plain) pass `keep`, stopping once `limit` ids are kept; the ids after
// that point are dropped. A member that is missing, or a node without a
// readable payload, is absent: `keep` sees one value per name, in the
// order of `names`, nullptr for an absent one.
using MemberValues = std::span<const json::Value* const>;
void keep_by_members(const StoreView& db, std::vector<uint64_t>& ids, std::span<const std::string_view> names,
                     uint64_t limit, const std::function<bool(MemberValues)>& keep);

// As keep_by_members for one plain name, with the member's raw bytes as
// the walk finds them (empty: absent) in place of its parsed value.
void keep_by_member_bytes(const StoreView& db, std::vector<uint64_t>& ids, std::string_view name,
                          uint64_t limit, const std::function<bool(std::string_view)>& keep);

// Keeps, in order, the ids whose value of `field` passes `keep` (nullptr:
// absent), stopping once `limit` ids are kept; the ids after that point
// are dropped. A "__FUNC__" field is evaluated when `evaluate_functions`
// is set and looked up as a member name otherwise.
void keep_by_field_value(const StoreView& db, std::vector<uint64_t>& ids, std::string_view field,
                         bool evaluate_functions, uint64_t limit,
                         const std::function<bool(const json::Value*)>& keep);

}  // namespace quendal::query
