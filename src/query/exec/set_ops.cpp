// Set operations: one hash set of one side, probed once per id of the
// other.
#include "query/exec/set_ops.h"

#include "query/exec/id_set.h"

namespace quendal::query {

void intersect_with(Pipeline& p, const std::vector<Step>& sub_plan, bool subtract) {
  // The sub-plan runs even over an empty list: its cost is part of the
  // step, and a caller measuring the plan sees it.
  Result<std::vector<uint64_t>> r = detail::run_checked_steps(p.db, sub_plan);
  if (!r.ok()) {
    p.stop = std::move(r).error();
    return;
  }
  IdSet set(*r);
  std::erase_if(p.list, [&](uint64_t id) { return set.contains(id) == subtract; });
}

void union_with(Pipeline& p, const std::vector<Step>& sub_plan) {
  Result<std::vector<uint64_t>> r = detail::run_checked_steps(p.db, sub_plan);
  if (!r.ok()) {
    p.stop = std::move(r).error();
    return;
  }
  // The set holds the list as it was before the step, so an id listed
  // twice in R and absent before is appended twice.
  IdSet before(p.list);
  for (uint64_t id : *r)
    if (!before.contains(id)) p.list.push_back(id);
}

}  // namespace quendal::query
