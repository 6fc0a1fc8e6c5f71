// The runner's dispatch, the plan check and the slicing of rows.
#include "query/rows/runner.h"

#include <string_view>
#include <utility>

#include "storage/store_view.h"
#include "query/rows/aggregates.h"
#include "query/rows/grouping.h"
#include "query/rows/index_aggregates.h"
#include "query/exec/pipeline.h"
#include "query/rows/result_rows.h"
#include "query/exec/score_maps.h"
#include "query/exec/step_predicate.h"
#include "query/exec/text_filters.h"
#include "query/exec/select_item_eval.h"
#include "query/exec/vector_steps.h"

namespace quendal::query {

namespace {

// A null list, as for SELECT *, holds no aggregate.
bool has_aggregate_item(const std::vector<std::string>* items) {
  if (!items) return false;
  for (const std::string& item : *items)
    if (agg_item_text(item)) return true;
  return false;
}

// Takes the Skip and Take steps out of the plan, in their order.
std::vector<Step> take_out_slices(std::vector<Step>& plan) {
  // The order matters to the later slicing: skipping 2 and then taking 3 leaves other rows than
  // taking 3 and then skipping 2.
  std::vector<Step> slices;
  size_t kept = 0;
  for (size_t i = 0; i < plan.size(); ++i) {
    bool slice = std::holds_alternative<Step::Skip>(plan[i].kind) ||
                 std::holds_alternative<Step::Take>(plan[i].kind);
    if (slice) slices.push_back(std::move(plan[i]));
    else if (kept != i) plan[kept++] = std::move(plan[i]);
    else ++kept;
  }
  plan.resize(kept);
  return slices;
}

}  // namespace

Status check_query_plan(const std::vector<Step>& plan) {
  RowSteps steps = row_steps_of(plan);
  if (!steps.having.empty() && !steps.group_by && !has_aggregate_item(steps.items))
    return Error{"invalid value: HAVING needs GROUP BY or an aggregate in the select list"};
  return {};
}

Result<HitRecords> run_query(PlannedQuery planned) {
  // Rows already at hand are returned before db or the plan is touched.
  if (planned.rows) return std::move(*planned.rows);
  std::vector<Step>& plan = planned.steps;
  const StoreView& db = *planned.db;
  QD_TRY(check_query_plan(plan));

  bool rows_are_cut_later = false;
  {
    // The probe lives in its own block because taking out slices moves steps within the plan, and
    // what row_steps_of found before that must not be used after it. Only the flag outlives the
    // block; the steps are gathered again below.
    RowSteps probe = row_steps_of(plan);
    rows_are_cut_later = probe.group_by || probe.distinct || has_aggregate_item(probe.items);
  }
  std::vector<Step> slices;
  // Left in the plan, a slice would cut ids instead of result rows: COUNT(*) over 50 ids with
  // LIMIT 1 would count 1. Other queries keep their slices in the plan for run_steps.
  if (rows_are_cut_later) slices = take_out_slices(plan);
  RowSteps steps = row_steps_of(plan);

  HitRecords rows;
  if (steps.group_by) {
    // Tried before run_steps, since an answer from the index makes the pipeline run unnecessary.
    if (auto indexed = index_group_rows(db, plan, steps)) {
      rows = std::move(*indexed);
    } else {
      QD_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, run_steps(db, plan));
      rows = group_rows(db, ids, steps);
    }
  } else if (has_aggregate_item(steps.items)) {
    QD_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, run_steps(db, plan));
    // The pipeline has already run here, because both ways take its ids; declining costs no second
    // run.
    if (auto indexed = index_aggregate_row(db, ids, plan, steps)) rows = std::move(*indexed);
    else rows = aggregate_row(db, ids, steps);
  } else {
    QD_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, run_steps(db, plan));
    const Step::ScoreProject* scores = nullptr;
    for (const Step& s : plan) {
      // get_if gives null for each other kind, so scores is null again if the loop ends without a
      // match.
      if ((scores = std::get_if<Step::ScoreProject>(&s.kind))) break;
    }
    // An empty select list is not plain and goes to scored_rows, as does any list with one item
    // that is not a plain name.
    bool plain = scores == nullptr && steps.items && !steps.items->empty();
    if (plain) {
      for (const std::string& item : *steps.items) plain = plain && is_plain_field_name(item);
    }
    if (plain) {
      rows = planned.text_rows ? plain_field_text_rows(db, ids, *steps.items) : plain_field_rows(db, ids, *steps.items);
    } else if (planned.text_rows && scores == nullptr && steps.items == nullptr) {
      rows = whole_payload_text_rows(db, ids);
    } else {
      // The score maps hold what BM25 and vector leaves read.
      std::vector<const ScoreExpr*> exprs;
      // The pointers lead into the plan's own score step, so the plan must stay unchanged while
      // they are in use.
      if (scores)
        for (const auto& item : scores->items) exprs.push_back(&item.first);
      Bm25ScoreMaps bm25 = bm25_score_maps_of(db, exprs);
      VectorScoreMaps vectors = scores ? vector_score_maps(db.vectors(), scores->items) : VectorScoreMaps();
      rows = scored_rows(db, ids, steps.items, scores ? &scores->items : nullptr, bm25, vectors);
    }
    // Vector columns are added after this, so they play no part in telling rows apart.
    if (steps.distinct) dedup_rows_by_json(rows);
    attach_vector_columns(db, rows, steps.items, plan);
    // Slices were taken out on this path only for DISTINCT; otherwise the list is empty. Cutting
    // after the duplicates are gone makes LIMIT count distinct rows.
    slice_rows(rows, slices);
    return rows;
  }
  // Group and aggregate rows end here, again with duplicates dropped before the cut.
  if (steps.distinct) dedup_rows_by_json(rows);
  slice_rows(rows, slices);
  return rows;
}

}  // namespace quendal::query
