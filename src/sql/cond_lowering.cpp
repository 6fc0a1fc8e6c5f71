// Condition lowering and the plan tail; see cond_lowering.h. Every field
// moves unchanged into its step; the parser has already checked that the
// bound of an ordering comparison is a number.
#include "sql/cond_lowering.h"

#include <cassert>

#include "common/result.h"

namespace quendal::sql {

using query::Step;

namespace {

// Requires: v is a number (the parser refuses any other ordering bound).
json::Value number_bound(json::Value&& v) {
  // With assertions compiled out, a value that is not a number would be lowered as the bound 0.0
  // instead of stopping, so this relies on read_compared_value and the BETWEEN branch of the
  // parser having admitted numbers alone.
  assert(v.is_number());
  return v.is_number() ? std::move(v) : json::Value(0.0);
}

// Equality and inequality carry a value of any JSON type, while the four ordering operators go
// through number_bound. So name = 'x' keeps its string, and age > 5 becomes WhereGt with the
// number 5.
Step lower_cmp(cond::Cmp&& c) {
  switch (c.op) {
    case CondOp::Eq: return Step::WhereEq{std::move(c.field), std::move(c.value)};
    case CondOp::Neq: return Step::WhereNeq{std::move(c.field), std::move(c.value)};
    case CondOp::Gt: return Step::WhereGt{std::move(c.field), number_bound(std::move(c.value))};
    case CondOp::Lt: return Step::WhereLt{std::move(c.field), number_bound(std::move(c.value))};
    case CondOp::Gte: return Step::WhereGte{std::move(c.field), number_bound(std::move(c.value))};
    case CondOp::Lte: return Step::WhereLte{std::move(c.field), number_bound(std::move(c.value))};
  }
  // Reached only if op holds a value outside the enumeration, since the six enumerators return
  // above; it gives every path a return value.
  return Step::WhereEq{std::move(c.field), std::move(c.value)};
}

// The visitor behind compile_cond, with one overload for each alternative of Cond::Kind.
// std::visit needs a match for every alternative, and a non-const reference admits no conversion,
// so a new condition kind without an overload here fails to compile. The overloads move strings
// and vectors out of the condition they are given.
struct Lower {
  Step operator()(cond::Cmp& c) const { return lower_cmp(std::move(c)); }
  Step operator()(cond::Between& c) const {
    return Step::WhereBetween{std::move(c.field), number_bound(std::move(c.lo)), number_bound(std::move(c.hi))};
  }
  Step operator()(cond::In& c) const { return Step::WhereIn{std::move(c.field), std::move(c.values)}; }
  Step operator()(cond::Like& c) const {
    return Step::Like{std::move(c.field), std::move(c.pattern), c.ilike};
  }
  Step operator()(cond::StDWithin& c) const { return Step::StDWithin{c.lat, c.lon, c.meters}; }
  Step operator()(cond::StContainsPoint& c) const { return Step::StContainsPoint{c.lat, c.lon}; }
  Step operator()(cond::StWithin& c) const { return Step::StWithin{std::move(c.ring)}; }
  Step operator()(cond::StContains& c) const { return Step::StContains{std::move(c.ring)}; }
  Step operator()(cond::StIntersects& c) const { return Step::StIntersects{std::move(c.ring)}; }
  Step operator()(cond::StDistance& c) const {
    return Step::StDistance{std::move(c.field), c.lat, c.lon, c.max_meters};
  }
  Step operator()(cond::StLength& c) const { return Step::StLength{std::move(c.field), c.min}; }
  Step operator()(cond::StPerimeter& c) const { return Step::StPerimeter{std::move(c.field), c.min}; }
  Step operator()(cond::StArea& c) const { return Step::StArea{std::move(c.field), c.min}; }
  Step operator()(cond::Bm25Func&) const {
    // The condition parser turns every BM25(...) into a Bm25Filter or
    // refuses it; one reaching here is a fault of the parser.
    throw FatalError("internal error: entered unreachable code: Bm25Func should not reach compile_cond");
  }
  Step operator()(cond::Bm25Filter& c) const {
    return Step::Bm25Filter{std::move(c.field), std::move(c.query), c.min};
  }
  Step operator()(cond::VectorNear& c) const {
    return Step::VectorNear{std::move(c.field), std::move(c.query), c.k};
  }
  Step operator()(cond::IsNull& c) const { return Step::WhereIsNull{std::move(c.field), c.negated}; }
  Step operator()(cond::ArrayContains& c) const {
    return Step::ArrayContains{std::move(c.field), std::move(c.values)};
  }
  // Recurses through compile_cond, so inner must not be null. A field NOT IN (1, 2) arrives as Not
  // around In and leaves as WhereNot around WhereIn.
  Step operator()(cond::Not& c) const {
    return Step::WhereNot{query::Box<Step>(compile_cond(std::move(*c.inner)))};
  }
  // Each group is an AND list and becomes one branch, in the written order. For (a AND b) OR c the
  // branches are [a, b] and [c].
  Step operator()(cond::Or& c) const {
    std::vector<std::vector<Step>> branches;
    branches.reserve(c.groups.size());
    for (auto& group : c.groups) branches.push_back(lower_cond_list(std::move(group)));
    return Step::WhereOr{std::move(branches)};
  }
  Step operator()(cond::SearchFilter& c) const {
    return Step::SearchFilter{std::move(c.query), c.typo};
  }
};

}  // namespace

// The variant is visited as an lvalue, which is why the overloads of Lower can take plain
// references and still empty it. The condition is left with moved-from fields and must not be
// lowered a second time.
Step compile_cond(Cond&& cond) { return std::visit(Lower{}, cond.kind); }

// The list stands for a conjunction and gives exactly one step per condition, so an empty list
// yields an empty plan fragment.
std::vector<Step> lower_cond_list(std::vector<Cond>&& conds) {
  std::vector<Step> steps;
  steps.reserve(conds.size());
  for (Cond& c : conds) steps.push_back(compile_cond(std::move(c)));
  return steps;
}

// Having has to follow GroupBy because its conditions may compare group aggregates through __AGG__
// field names. Distinct goes last, after the groups have been filtered. The steps are appended, so
// whatever the plan already holds stays in front of them.
void append_group_steps(std::vector<Step>& plan, std::vector<std::string> group_by,
                        std::vector<Cond> having, bool distinct) {
  if (!group_by.empty()) plan.push_back(Step::GroupBy{std::move(group_by)});
  if (!having.empty()) plan.push_back(Step::Having{lower_cond_list(std::move(having))});
  if (distinct) plan.push_back(Step::Distinct{});
}

// The order of the pushes is the meaning of the tail: sorting comes before slicing, so that offset
// and limit count rows in sorted order, and projection comes after both.
void append_tail_steps(std::vector<Step>& plan, std::optional<Step> sort,
                       std::optional<uint64_t> offset, std::optional<uint64_t> limit,
                       std::vector<std::string> select_items,
                       std::vector<std::pair<query::ScoreExpr, std::string>> score_items) {
  if (sort) plan.push_back(std::move(*sort));
  // Skip must precede Take. Offset 20 with limit 10 keeps rows 21 to 30; the other way round, ten
  // rows would be taken and all of them skipped. Both tests ask whether the value was given, not
  // whether it is nonzero, so an offset of 0 still adds a step.
  if (offset) plan.push_back(Step::Skip{*offset});
  if (limit) plan.push_back(Step::Take{*limit});
  if (!score_items.empty()) plan.push_back(Step::ScoreProject{std::move(score_items)});
  if (!select_items.empty()) plan.push_back(Step::Select{std::move(select_items)});
}

}  // namespace quendal::sql
