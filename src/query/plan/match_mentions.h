// Which variables the expressions of MATCH select items read. The parsers
// use it to check the use of a path variable, the matcher to decide what
// each variable must hold; it looks at the records only.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/plan/match_query.h"

namespace quendal::query {

// Appends the (var, field) of every Field term, left before right.
void collect_expr_vars(const MatchArith& arith,
                       std::vector<std::pair<std::string, std::string>>& out);
bool numeric_expr_mentions(const MatchArith& arith, std::string_view name);
bool cond_tree_mentions(const TextExpr& text, std::string_view name);
// Whether the item reads the variable `name` (COUNT(*) and NOW() read none).
bool item_mentions_var(const MatchItem& item, std::string_view name);

}  // namespace quendal::query
