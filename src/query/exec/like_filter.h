// The LIKE filter of the pipeline. `Like` keeps the ids whose field is a
// text that the pattern matches (text_index/like_match.h), case-folded for
// ILIKE; a number, a missing field or an unreadable payload never matches.
// The field is looked up as a member name or JSON path; a "__FUNC__" name
// is not evaluated here (under NOT or OR the predicate evaluates it).
//
// When the field has a trigram index (or else a trigram signature index,
// for at most 10,000 candidates) and the pattern has a trigram, the
// index's candidates narrow the working list before any payload is read
// (as the first step of a plan, the candidates become the list); the
// matcher still decides every kept id, so the index never changes the
// answer. Otherwise the step scans the working list, and as the first step
// of a plan it leaves the empty list empty.
// When a `Take` follows (past `Having`, `Distinct`, `Select` and `Skip`
// steps), the scan stops once that many ids are kept: the later ones could
// never reach the result. A grouped plan has no such bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "query/exec/pipeline.h"

namespace quendal::query {

// A superset of the nodes whose field the pattern matches, from the
// field's trigram index or else its signature index; none when the field
// has neither, the pattern has no trigram, or (signatures) more than 10,000
// nodes qualify: the step then scans.
std::optional<std::vector<uint64_t>> like_index_candidates(const StoreView& db, const Step::Like& step);

// Keeps, in order, the ids that match, at most `limit` of them.
void like_filter_ids(std::vector<uint64_t>& ids, const StoreView& db, std::string_view field,
                     bool case_insensitive, std::string_view pattern, std::optional<uint64_t> limit);

void filter_by_like(Pipeline& p, const Step::Like& step, size_t pos);

}  // namespace quendal::query
