// Select-item aliases as ORDER BY and GROUP BY names; see select_aliases.h.
#include "sql/select_aliases.h"

#include "query/plan/select_item_text.h"

namespace quendal::sql {

// Replaces GROUP BY and ORDER BY names in place with the text of the select item that carries them
// as an alias. Both resolvers use aliased_item, where the first match wins, and leave unmatched
// names alone; an aggregate's alias fails the grouping but is kept as a sort key.
std::optional<std::string_view> aliased_item(std::span<const std::string> items, std::string_view name) {
  for (const std::string& item : items) {
    auto split = query::split_alias(item);
    if (split && split->first == name) return split->second;
  }
  return std::nullopt;
}

ParseStatus resolve_group_aliases(std::span<const std::string> items, std::vector<std::string>& group_by) {
  for (std::string& name : group_by) {
    std::optional<std::string_view> inner = aliased_item(items, name);
    if (!inner) continue;
    if (query::has_prefix(*inner, query::kAggregatePrefix))
      return InvalidValueError{"GROUP BY " + name + " names an aggregate; group by a field or a computed item"};
    // The new text is not looked up again: with items "a AS b" and "b AS c", the name c becomes b
    // and stays b.
    name = std::string(*inner);
  }
  return {};
}

void resolve_sort_aliases(std::span<const std::string> items, std::vector<std::pair<std::string, bool>>& keys) {
  for (auto& key : keys) {
    std::optional<std::string_view> inner = aliased_item(items, key.first);
    if (inner && !query::has_prefix(*inner, query::kAggregatePrefix)) key.first = std::string(*inner);
  }
}

}  // namespace quendal::sql
