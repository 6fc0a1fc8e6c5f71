// The plan check: one walk over the steps, descending into the nested step
// lists of NOT, OR, HAVING and the set operations.
#include "query/plan/plan_check.h"

#include <string>

namespace quendal::query {
namespace {

Error not_supported(std::string_view what) {
  return make_error("invalid value: step `" + std::string(what) + "` is not supported yet");
}

Error not_in_predicate(std::string_view kind) {
  return make_error("invalid value: step `" + std::string(kind) +
                    "` cannot be used inside NOT, OR or HAVING");
}

// True for a leaf that cannot be evaluated; operands are pushed right
// first, so the left one is looked at first.
struct LeafVisitor {
  std::vector<const ScoreExpr*>& pending;
  bool operator()(const ScoreExpr::Lit&) const { return false; }
  bool operator()(const ScoreExpr::Field&) const { return false; }
  bool operator()(const ScoreExpr::VectorCosine&) const { return false; }
  bool operator()(const ScoreExpr::VectorL2&) const { return false; }
  bool operator()(const ScoreExpr::VectorDot&) const { return false; }
  bool operator()(const ScoreExpr::VectorL1&) const { return false; }
  bool operator()(const ScoreExpr::Neg& e) const {
    pending.push_back(&*e.operand);
    return false;
  }
  bool operator()(const auto& e) const {
    if constexpr (requires { e.left; }) {
      pending.push_back(&*e.right);
      pending.push_back(&*e.left);
      return false;
    } else {
      return true;
    }
  }
};

// The first leaf of a score expression that this build cannot evaluate
// (left operands first), or none.
const ScoreExpr* unsupported_leaf(const ScoreExpr& expr) {
  // An explicit stack: trees built in code may be deeper than the C++
  // stack allows to recurse.
  std::vector<const ScoreExpr*> pending{&expr};
  while (!pending.empty()) {
    const ScoreExpr* e = pending.back();
    pending.pop_back();
    if (std::visit(LeafVisitor{pending}, e->kind)) return e;
  }
  return nullptr;
}

Status check_predicate(const Step& step);

Status check_predicate_list(std::span<const Step> steps) {
  for (const Step& s : steps) QD_TRY(check_predicate(s));
  return {};
}

// A step in a predicate position: under NOT, in an OR branch, in HAVING.
Status check_predicate(const Step& step) {
  const Step* at = &step;
  while (const auto* n = std::get_if<Step::WhereNot>(&at->kind)) at = &*n->inner;
  size_t k = at->index();
  if (k >= step_index<Step::WhereEq> && k <= step_index<Step::Like>) return {};
  if (k == step_index<Step::WhereIsNull>) return {};
  if (const auto* o = std::get_if<Step::WhereOr>(&at->kind)) {
    for (const std::vector<Step>& branch : o->branches) QD_TRY(check_predicate_list(branch));
    return {};
  }
  return not_in_predicate(step_name(k));
}

struct StepVisitor {
  Status operator()(const Step::StDWithin&) const { return not_supported("StDWithin"); }
  Status operator()(const Step::StContainsPoint&) const { return not_supported("StContainsPoint"); }
  Status operator()(const Step::StWithin&) const { return not_supported("StWithin"); }
  Status operator()(const Step::StContains&) const { return not_supported("StContains"); }
  Status operator()(const Step::StIntersects&) const { return not_supported("StIntersects"); }
  Status operator()(const Step::StDistance&) const { return not_supported("StDistance"); }
  Status operator()(const Step::StLength&) const { return not_supported("StLength"); }
  Status operator()(const Step::StPerimeter&) const { return not_supported("StPerimeter"); }
  Status operator()(const Step::StArea&) const { return not_supported("StArea"); }
  Status operator()(const Step::VectorNear&) const { return {}; }
  Status operator()(const Step::SearchFilter&) const { return not_supported("SearchFilter"); }
  Status operator()(const Step::Bm25Filter&) const { return not_supported("Bm25Filter"); }
  Status operator()(const Step::WhereNot& s) const { return check_predicate(*s.inner); }
  Status operator()(const Step::WhereOr& s) const {
    for (const std::vector<Step>& branch : s.branches) QD_TRY(check_predicate_list(branch));
    return {};
  }
  Status operator()(const Step::Intersect& s) const { return check_plan(s.steps); }
  Status operator()(const Step::Union& s) const { return check_plan(s.steps); }
  Status operator()(const Step::Subtract& s) const { return check_plan(s.steps); }
  Status operator()(const Step::Having& s) const { return check_predicate_list(s.conditions); }
  Status operator()(const Step::SortByVector&) const { return {}; }
  Status operator()(const Step::SortByExpr& s) const {
    if (const ScoreExpr* leaf = unsupported_leaf(s.expr))
      return not_supported("SortByExpr` with `" + std::string(score_expr_name(leaf->index())));
    return {};
  }
  Status operator()(const auto&) const { return {}; }
};

Status check_step(const Step& step) { return std::visit(StepVisitor{}, step.kind); }

}  // namespace

Status check_plan(std::span<const Step> steps) {
  for (const Step& s : steps) QD_TRY(check_step(s));
  return {};
}

}  // namespace quendal::query
