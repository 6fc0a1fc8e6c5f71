// The runner's dispatch, the plan check and the slicing of rows.
#include "query/rows/runner.h"

#include <string_view>
#include <utility>

#include "lib/database.h"
#include "query/rows/aggregates.h"
#include "query/rows/capability_check.h"
#include "query/rows/grouping.h"
#include "query/rows/index_aggregates.h"
#include "query/exec/pipeline.h"
#include "query/rows/result_rows.h"
#include "query/exec/score_maps.h"
#include "query/exec/step_predicate.h"
#include "query/exec/select_item_eval.h"
#include "query/exec/vector_steps.h"

namespace quendal::query {

namespace {

// The SQL name of the first part of a step (or of the steps inside it)
// that this build cannot evaluate.
std::optional<std::string_view> unsupported_part(const Step& step);

std::optional<std::string_view> unsupported_part(const std::vector<Step>& steps) {
  for (const Step& s : steps)
    if (auto name = unsupported_part(s)) return name;
  return std::nullopt;
}

std::optional<std::string_view> unsupported_part(const Step& step) {
  using R = std::optional<std::string_view>;
  return std::visit(
      [](const auto& s) -> R {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Step::StDWithin>) return "ST_DWITHIN";
        else if constexpr (std::is_same_v<S, Step::StContainsPoint> || std::is_same_v<S, Step::StContains>)
          return "ST_CONTAINS";
        else if constexpr (std::is_same_v<S, Step::StWithin>) return "ST_WITHIN";
        else if constexpr (std::is_same_v<S, Step::StIntersects>) return "ST_INTERSECTS";
        else if constexpr (std::is_same_v<S, Step::StDistance>) return "ST_DISTANCE";
        else if constexpr (std::is_same_v<S, Step::StLength>) return "ST_LENGTH";
        else if constexpr (std::is_same_v<S, Step::StPerimeter>) return "ST_PERIMETER";
        else if constexpr (std::is_same_v<S, Step::StArea>) return "ST_AREA";
        else if constexpr (std::is_same_v<S, Step::SearchFilter>) return "SEARCH";
        else if constexpr (std::is_same_v<S, Step::Bm25Filter>) return "BM25";
        else if constexpr (std::is_same_v<S, Step::SortByExpr>) return unsupported_score_part(s.expr);
        else if constexpr (std::is_same_v<S, Step::ScoreProject>) {
          for (const auto& item : s.items)
            if (auto name = unsupported_score_part(item.first)) return name;
          return std::nullopt;
        } else if constexpr (std::is_same_v<S, Step::Select>) {
          for (const std::string& item : s.items)
            if (auto name = unsupported_item_part(item)) return name;
          return std::nullopt;
        } else if constexpr (std::is_same_v<S, Step::WhereNot>) {
          return unsupported_part(*s.inner);
        } else if constexpr (std::is_same_v<S, Step::WhereOr>) {
          for (const auto& branch : s.branches)
            if (auto name = unsupported_part(branch)) return name;
          return std::nullopt;
        } else if constexpr (std::is_same_v<S, Step::Having>) {
          return unsupported_part(s.conditions);
        } else if constexpr (std::is_same_v<S, Step::Intersect> || std::is_same_v<S, Step::Union> ||
                             std::is_same_v<S, Step::Subtract>) {
          return unsupported_part(s.steps);
        } else {
          return std::nullopt;
        }
      },
      step.kind);
}

bool has_aggregate_item(const std::vector<std::string>* items) {
  if (!items) return false;
  for (const std::string& item : *items)
    if (agg_item_text(item)) return true;
  return false;
}

// Takes the Skip and Take steps out of the plan, in their order.
std::vector<Step> take_out_slices(std::vector<Step>& plan) {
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
  if (auto name = unsupported_part(plan)) return unsupported_error(*name);
  RowSteps steps = row_steps_of(plan);
  if (!steps.having.empty() && !steps.group_by && !has_aggregate_item(steps.items))
    return Error{"invalid value: HAVING needs GROUP BY or an aggregate in the select list"};
  return {};
}

Result<HitRecords> run_query(PlannedQuery planned) {
  if (planned.rows) return std::move(*planned.rows);
  std::vector<Step>& plan = planned.steps;
  const Database& db = *planned.db;
  QD_TRY(check_query_plan(plan));

  bool rows_are_cut_later = false;
  {
    RowSteps probe = row_steps_of(plan);
    rows_are_cut_later = probe.group_by || probe.distinct || has_aggregate_item(probe.items);
  }
  std::vector<Step> slices;
  if (rows_are_cut_later) slices = take_out_slices(plan);
  RowSteps steps = row_steps_of(plan);

  HitRecords rows;
  if (steps.group_by) {
    if (auto indexed = index_group_rows(db, plan, steps)) {
      rows = std::move(*indexed);
    } else {
      QD_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, run_steps(db, plan));
      rows = group_rows(db, ids, steps);
    }
  } else if (has_aggregate_item(steps.items)) {
    QD_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, run_steps(db, plan));
    if (auto indexed = index_aggregate_row(db, ids, plan, steps)) rows = std::move(*indexed);
    else rows = aggregate_row(db, ids, steps);
  } else {
    QD_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, run_steps(db, plan));
    const Step::ScoreProject* scores = nullptr;
    for (const Step& s : plan) {
      if ((scores = std::get_if<Step::ScoreProject>(&s.kind))) break;
    }
    bool plain = scores == nullptr && steps.items && !steps.items->empty();
    if (plain) {
      for (const std::string& item : *steps.items) plain = plain && is_plain_field_name(item);
    }
    if (plain) {
      rows = plain_field_rows(db, ids, *steps.items);
    } else {
      // The score maps hold what BM25 and vector leaves read; the plan check
      // has refused BM25 leaves, so that map stays empty.
      Bm25ScoreMaps bm25;
      VectorScoreMaps vectors = scores ? vector_score_maps(db.vectors, scores->items) : VectorScoreMaps();
      rows = scored_rows(db, ids, steps.items, scores ? &scores->items : nullptr, bm25, vectors);
    }
  }
  if (steps.distinct) dedup_rows_by_json(rows);
  slice_rows(rows, slices);
  return rows;
}

}  // namespace quendal::query
