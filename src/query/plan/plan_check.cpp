// The plan check: one walk over the steps, descending into the nested step
// lists of NOT, OR, HAVING and the set operations.
#include "query/plan/plan_check.h"

#include <string>

namespace quendal::query {
namespace {

Error not_in_predicate(std::string_view kind) {
  return make_error("invalid value: step `" + std::string(kind) +
                    "` cannot be used inside NOT, OR or HAVING");
}

// Where a predicate is decided: node by node (under NOT, in an OR branch)
// or over a group row (HAVING), which has no node for the text steps.
enum class PredicateOf : uint8_t { kNode, kRow };

Status check_predicate(const Step& step, PredicateOf of);

Status check_predicate_list(std::span<const Step> steps, PredicateOf of) {
  for (const Step& s : steps) QD_TRY(check_predicate(s, of));
  return {};
}

// A step in a predicate position: under NOT, in an OR branch, in HAVING.
Status check_predicate(const Step& step, PredicateOf of) {
  const Step* at = &step;
  while (const auto* n = std::get_if<Step::WhereNot>(&at->kind)) at = &*n->inner;
  size_t k = at->index();
  if (k >= step_index<Step::WhereEq> && k <= step_index<Step::Like>) return {};
  if (k == step_index<Step::WhereIsNull>) return {};
  bool spatial = k >= step_index<Step::StDWithin> && k <= step_index<Step::StArea>;
  bool text = k == step_index<Step::SearchFilter> || k == step_index<Step::Bm25Filter>;
  if ((spatial || text) && of == PredicateOf::kNode) return {};
  if (const auto* o = std::get_if<Step::WhereOr>(&at->kind)) {
    for (const std::vector<Step>& branch : o->branches) QD_TRY(check_predicate_list(branch, of));
    return {};
  }
  return not_in_predicate(step_name(k));
}

// The predicate positions and the nested step lists.
Status check_step(const Step& step) {
  if (const auto* n = std::get_if<Step::WhereNot>(&step.kind))
    return check_predicate(*n->inner, PredicateOf::kNode);
  if (const auto* o = std::get_if<Step::WhereOr>(&step.kind)) {
    for (const std::vector<Step>& branch : o->branches)
      QD_TRY(check_predicate_list(branch, PredicateOf::kNode));
    return {};
  }
  if (const auto* i = std::get_if<Step::Intersect>(&step.kind)) return check_plan(i->steps);
  if (const auto* u = std::get_if<Step::Union>(&step.kind)) return check_plan(u->steps);
  if (const auto* d = std::get_if<Step::Subtract>(&step.kind)) return check_plan(d->steps);
  if (const auto* h = std::get_if<Step::Having>(&step.kind))
    return check_predicate_list(h->conditions, PredicateOf::kRow);
  return {};
}

}  // namespace

Status check_plan(std::span<const Step> steps) {
  for (const Step& s : steps) QD_TRY(check_step(s));
  return {};
}

}  // namespace quendal::query
