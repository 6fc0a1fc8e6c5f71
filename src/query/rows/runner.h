// The query runner: a planned query in, its result rows out.
//
// A plan first passes the plan check (parts this build cannot evaluate are
// refused by their SQL names; HAVING needs GROUP BY or an aggregate item).
// Then the rows come from one of these ways, tested in order: grouping
// (GroupBy step), the one aggregate row (an aggregate select item), or one
// row per node of the pipeline's output.
//
// OFFSET and LIMIT cut result rows. Where rows are not one per node (group
// and aggregate rows) or may be removed (DISTINCT), the pipeline runs
// without its Skip and Take steps and they apply to the finished rows, so
// that `SELECT DISTINCT city ... LIMIT 3` returns three cities when there
// are three. Otherwise the pipeline cuts the node list itself.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"
#include "query/rows/hit_record.h"
#include "query/plan/step.h"

namespace quendal {
class StoreView;
}

namespace quendal::query {

// What the query entry hands to the runner: a step plan to run, or the
// finished rows of a form that was answered while it was planned (`rows`
// present exactly then).
struct PlannedQuery {
  std::vector<Step> steps;
  std::optional<HitRecords> rows;
  const StoreView* db = nullptr;
  // Whole-payload and plain-member rows come as text (HitRecord::text),
  // written straight from the stored bytes, for a caller that only wants
  // the rows' text.
  bool text_rows = false;
};

// Refuses a HAVING with neither GROUP BY nor an aggregate item.
Status check_query_plan(const std::vector<Step>& plan);

Result<HitRecords> run_query(PlannedQuery planned);

}  // namespace quendal::query
