// The names a plain SELECT's later clauses may give its items: an ORDER BY
// key or a GROUP BY name that equals an item's AS alias stands for that
// item. The clauses are lowered to steps that name payload fields, so an
// alias is replaced there by the item's own text (a field name, a JSON
// path, a CASE or a function), which the sort and the grouping evaluate
// per row like the projection does; nothing downstream has to know
// aliases.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/parse_error.h"

namespace quendal::sql {

// The inner text of the first select item whose alias is `name`; none when
// no item has that alias.
std::optional<std::string_view> aliased_item(std::span<const std::string> items, std::string_view name);

// Each GROUP BY name that is an item's alias becomes that item's text, so
// the groups follow the item's value for each node. An alias of an
// aggregate has no value per node and is refused.
ParseStatus resolve_group_aliases(std::span<const std::string> items, std::vector<std::string>& group_by);

// Each sort key that is an item's alias becomes that item's text, so the
// nodes sort by the item's value. Keys naming aggregates stay: they have
// no value per node.
void resolve_sort_aliases(std::span<const std::string> items, std::vector<std::pair<std::string, bool>>& keys);

}  // namespace quendal::sql
