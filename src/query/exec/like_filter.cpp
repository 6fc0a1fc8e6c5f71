// LIKE over the working list: the field values are read as the other field
// filters read them, and each text goes to the matcher.
#include "query/exec/like_filter.h"

#include "query/exec/field_filters.h"
#include "text_index/like_match.h"

namespace quendal::query {

void like_filter_ids(std::vector<uint64_t>& ids, const Database& db, std::string_view field,
                     bool case_insensitive, std::string_view pattern, std::optional<uint64_t> limit) {
  keep_by_field_value(db, ids, field, false, limit.value_or(UINT64_MAX), [&](const json::Value* v) {
    if (v == nullptr || !v->is_string()) return false;
    return case_insensitive ? like_match_ci(v->as_string(), pattern) : like_match(v->as_string(), pattern);
  });
}

void filter_by_like(Pipeline& p, const Step::Like& step, size_t pos) {
  if (p.list.empty()) return;
  like_filter_ids(p.list, p.db, step.field, step.case_insensitive, step.pattern, p.limit_after(pos, true));
}

}  // namespace quendal::query
