// What this build cannot evaluate yet, decided in one place. A query that
// needs it is refused before any row is made, with "invalid value: {NAME}
// is not supported yet" (or the form's own text), rather than answered
// with guessed values.
//
// The rows live in capability.cpp, one per refused thing with the SQL name
// users write. A subsystem lifts its refusal by deleting its rows; the
// walkers below read only the rows.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "query/plan/score_expr.h"
#include "query/plan/step.h"

namespace quendal::query {

// The SQL name of the first thing in the plan that this build cannot
// evaluate, in plan order, looking inside NOT, OR, HAVING, the set
// operations, score expressions (left operands first) and select items.
std::optional<std::string_view> first_refused_name(std::span<const Step> plan);

// The same for one score expression.
std::optional<std::string_view> first_refused_score_name(const ScoreExpr& expr);

// Whether a step kind, or a score expression kind, is refused.
bool is_refused_step(size_t step_kind);
bool is_refused_score(size_t score_kind);

// The first score leaf that is refused (left operands first), or null.
const ScoreExpr* first_refused_leaf(const ScoreExpr& expr);

// "invalid value: {name} is not supported yet".
Error refusal(std::string_view name);

}  // namespace quendal::query
