// The LIKE filter of the pipeline. `Like` keeps the ids whose field is a
// text that the pattern matches (text_index/like_match.h), case-folded for
// ILIKE; a number, a missing field or an unreadable payload never matches.
// The field is looked up as a member name or JSON path; a "__FUNC__" name
// is not evaluated here (under NOT or OR the predicate evaluates it).
//
// This build has no trigram index, so the step always scans the working
// list, and as the first step of a plan it leaves the empty list empty.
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

// Keeps, in order, the ids that match, at most `limit` of them.
void like_filter_ids(std::vector<uint64_t>& ids, const Database& db, std::string_view field,
                     bool case_insensitive, std::string_view pattern, std::optional<uint64_t> limit);

void filter_by_like(Pipeline& p, const Step::Like& step, size_t pos);

}  // namespace quendal::query
