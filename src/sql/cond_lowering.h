// From parsed conditions to plan steps. `compile_cond` turns one Cond into
// the one Step that filters the same rows; the two plan builders append the
// fixed tail of a plan (grouping, then ordering, slicing and projection).
// Lowering is total and pure: it never fails and never reads the database.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/plan/step.h"
#include "sql/cond.h"

namespace quendal::sql {

// Consumes the condition. The four ordering comparisons carry their bound
// as a 64-bit float (the parser admits only numbers there).
query::Step compile_cond(Cond&& cond);

// Each condition lowered, in order.
std::vector<query::Step> lower_cond_list(std::vector<Cond>&& conds);

// GroupBy (fields not empty), Having (conditions not empty), Distinct.
void append_group_steps(std::vector<query::Step>& plan, std::vector<std::string> group_by,
                        std::vector<Cond> having, bool distinct);

// The sort step, Skip, Take (also for 0), ScoreProject and Select, each
// only when given.
void append_tail_steps(std::vector<query::Step>& plan, std::optional<query::Step> sort,
                       std::optional<uint64_t> offset, std::optional<uint64_t> limit,
                       std::vector<std::string> select_items,
                       std::vector<std::pair<query::ScoreExpr, std::string>> score_items);

}  // namespace quendal::sql
