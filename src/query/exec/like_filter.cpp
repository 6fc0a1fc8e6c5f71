// LIKE over the working list: the field values are read as the other field
// filters read them, and each text goes to the matcher. With a trigram
// index on the field, the index's candidates narrow the list first, so
// only candidates' payloads are read.
#include "query/exec/like_filter.h"

#include <unordered_set>

#include "query/exec/field_filters.h"
#include "query/exec/step_predicate.h"
#include "text_index/like_match.h"

namespace quendal::query {

void like_filter_ids(std::vector<uint64_t>& ids, const StoreView& db, std::string_view field,
                     bool case_insensitive, std::string_view pattern, std::optional<uint64_t> limit) {
  keep_by_field_value(db, ids, field, false, limit.value_or(UINT64_MAX), [&](const json::Value* v) {
    if (v == nullptr || !v->is_string()) return false;
    return case_insensitive ? like_match_ci(v->as_string(), pattern) : like_match(v->as_string(), pattern);
  });
}

void filter_by_like(Pipeline& p, const Step::Like& step, size_t pos) {
  std::optional<uint64_t> limit = p.limit_after(pos, true);
  if (std::optional<std::vector<uint64_t>> candidates = like_index_candidates(p.db, step)) {
    if (p.list.empty()) {
      // The first step of its pipeline starts from the candidates.
      if (p.list_set) return;
      p.list = std::move(*candidates);
      std::erase_if(p.list, [&](uint64_t id) { return !node_exists(p.db, id); });
    } else {
      std::unordered_set<uint64_t> admitted(candidates->begin(), candidates->end());
      std::erase_if(p.list, [&](uint64_t id) { return admitted.count(id) == 0; });
    }
  }
  if (p.list.empty()) return;
  like_filter_ids(p.list, p.db, step.field, step.case_insensitive, step.pattern, limit);
}

}  // namespace quendal::query
