// What this build cannot evaluate yet. The BM25 score maps are filled by
// the text search, the search score and geodesic
// distances and centroids come with those subsystems; until they exist a
// query that needs one is refused with "invalid value: {NAME} is not
// supported yet" before any row is made, rather than answered with guessed
// values. Each of those subsystems takes its names out of this check.
#pragma once

#include <optional>
#include <string_view>

#include "common/result.h"
#include "query/plan/score_expr.h"

namespace quendal::query {

// The SQL name of the first leaf (left operands first) that cannot be
// evaluated: "BM25", "BM25_NORM", "SEARCH_SCORE" or "ST_DISTANCE".
std::optional<std::string_view> unsupported_score_part(const ScoreExpr& expr);

// "ST_CENTROID" for a centroid item (behind any aliases); none otherwise.
std::optional<std::string_view> unsupported_item_part(std::string_view item);

// The refusal for such a name.
Error unsupported_error(std::string_view name);

}  // namespace quendal::query
