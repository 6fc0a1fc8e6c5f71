// The step pipeline: `run_steps` runs a plan over the database and returns
// the ordered list of node ids it selects. It is the engine behind every
// plain SELECT, behind the row selection of an UPDATE, and behind the
// sub-plans of the set operations, which it runs by calling itself.
//
// One run hands a working list of ids from step to step. Sources replace
// it, filters narrow it in place keeping its order, sorts reorder it, and
// `Skip` and `Take` cut it. The steps that shape result rows (`ScoreProject`,
// `GroupBy`, `Having`, `Distinct`, `Select`) are read by the query runner
// and leave the list alone.
//
// The plan is checked whole before any step runs (plan_check.h): a kind
// this build cannot answer is an error, never an empty or guessed list.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "query/plan/step.h"

namespace quendal {
class StoreView;
}

namespace quendal::query {

// The state of one run; nothing outlives it. A sub-plan gets a state of
// its own.
struct Pipeline {
  Pipeline(const StoreView& db, std::span<const Step> steps) : db(db), steps(steps) {}

  const StoreView& db;
  std::span<const Step> steps;
  std::vector<uint64_t> list;
  // False until the first step has run: a step that finds it false is the
  // first of its pipeline.
  bool list_set = false;
  // The collection of the latest `Collection` source, whose field indexes
  // the filters and sorts may use.
  std::optional<uint64_t> scope;
  // True while the list is known to hold only members of `scope`, each at
  // most once: the index paths, which know nothing of other nodes, apply
  // only then. A `Collection` sets it; a step that can bring in other
  // nodes (a node source, a graph hop, a union) clears it.
  bool members_only = false;
  // Positions a `Collection` source answered through an index; they are
  // passed over. Indexed by position, empty until a shortcut fires.
  std::vector<uint8_t> consumed;
  // Set for the whole run when the plan de-duplicates or aggregates its
  // rows (a `Distinct`, a `GroupBy`, or an aggregate select item): OFFSET
  // and LIMIT then count result rows, which the query runner cuts, so no
  // step cuts the list at a `Skip` or `Take`.
  bool grouped = false;
  // Set when the cancel hook (cancel_hook.h) ended the run: the steps
  // after the one that asked it do not run, and the run fails with it.
  Status stop;

  bool is_consumed(size_t pos) const { return pos < consumed.size() && consumed[pos]; }
  // Requires: pos is a step of the plan, not yet run.
  void consume(size_t pos) {
    assert(pos < steps.size());
    if (consumed.size() < steps.size()) consumed.resize(steps.size(), 0);
    consumed[pos] = 1;
  }
  // How many leading ids of the list after the step at `pos` can reach the
  // result: the count of the first `Take` that follows, passing over
  // `Having`, `Distinct` and `Select`, plus, when `through_skips`, the
  // counts of the `Skip` steps before it (saturating). None when another
  // kind comes first, at the end of the plan, or once grouped.
  std::optional<uint64_t> limit_after(size_t pos, bool through_skips) const;
};

Result<std::vector<uint64_t>> run_steps(const StoreView& db, std::span<const Step> steps);

// Whether a plan's OFFSET and LIMIT count rows after de-duplication or
// aggregation (see `Pipeline::grouped`).
bool plan_is_grouped(std::span<const Step> steps);

// a + b, held at 2^64 - 1.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t s = a + b;
  return s < a ? UINT64_MAX : s;
}

namespace detail {
// The run of a plan already checked; the set operations call it for their
// sub-plans. Fails only when the cancel hook stops it.
Result<std::vector<uint64_t>> run_checked_steps(const StoreView& db, std::span<const Step> steps);
}  // namespace detail

}  // namespace quendal::query
