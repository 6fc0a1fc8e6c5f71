// Kind names and roles of plan steps, their release without recursion and
// their structural identity.
#include "query/plan/step.h"

#include <tuple>

#include "query/plan/value_identity.h"
#include "query/plan/variant_names.h"

namespace quendal::query {

int step_identifier(std::string_view name) {
  // The index is built on the first call and kept for all later ones; the language makes that
  // first initialization happen once even when threads race to it.
  static const NameIndex index(kStepNames);
  return index.find(name);
}

// Relies on the order of the step kinds: each alternative numbered up to and including `All`
// counts as a source. A kind inserted before `All` would become one without any change here.
bool is_source(const Step& step) { return step.index() <= step_index<Step::All>; }

bool can_source_itself(const Step& step) {
  size_t i = step.index();
  // The range includes both of its ends and, like `is_source`, follows the order of the
  // alternatives. A kind placed between `StDWithin` and `Bm25Filter` is therefore accepted
  // automatically, while `Like` has to be named on its own.
  return (i >= step_index<Step::StDWithin> && i <= step_index<Step::Bm25Filter>) ||
         i == step_index<Step::Like>;
}

bool is_skipped_by_interpreter(const Step& step) {
  // These kinds are tested by type and not by number, so reordering the alternatives cannot change
  // the answer, but a new kind to be skipped must be added by hand.
  return std::holds_alternative<Step::ScoreProject>(step.kind) ||
         std::holds_alternative<Step::GroupBy>(step.kind) ||
         std::holds_alternative<Step::Having>(step.kind) ||
         std::holds_alternative<Step::Distinct>(step.kind) ||
         std::holds_alternative<Step::Select>(step.kind);
}

// ---- Release ---------------------------------------------------------------

namespace {

// Moves the steps directly owned by `step` into `out`, leaving `step` with
// nothing nested. Score expressions release themselves without recursion.
void detach_children(Step& step, std::vector<Step>& out) {
  // The steps are moved, so their nested content changes owner without being copied. Clearing the
  // list then destroys only the moved-from shells and makes `has_children` see an empty list.
  auto take_list = [&out](std::vector<Step>& list) {
    for (Step& s : list) out.push_back(std::move(s));
    list.clear();
  };
  if (auto* s = std::get_if<Step::WhereNot>(&step.kind)) {
    // An empty box has nothing to move and must not be dereferenced.
    if (!s->inner.empty()) out.push_back(std::move(*s->inner));
    // After the move the box would still hold a moved-from step. Replacing it with an empty box
    // makes `has_children` answer false for this step.
    s->inner = Box<Step>();
  } else if (auto* s = std::get_if<Step::WhereOr>(&step.kind)) {
    for (auto& branch : s->branches) take_list(branch);
    // The outer list is cleared as well, because `has_children` looks at whether there are
    // branches and not at whether the branches hold steps.
    s->branches.clear();
  } else if (auto* s = std::get_if<Step::Intersect>(&step.kind)) {
    take_list(s->steps);
  } else if (auto* s = std::get_if<Step::Union>(&step.kind)) {
    take_list(s->steps);
  } else if (auto* s = std::get_if<Step::Subtract>(&step.kind)) {
    take_list(s->steps);
  } else if (auto* s = std::get_if<Step::Having>(&step.kind)) {
    take_list(s->conditions);
  }
}

bool has_children(const Step& step) {
  const Step::Kind& k = step.kind;
  // A kind that owns steps has to be handled here, in `has_grandchildren` and in `detach_children`
  // alike. If it were listed as flat here, a deep chain of it would look shallow to the destructor
  // and be released by recursion.
  switch (kind_id(step)) {
    case StepKind::WhereNot: return !std::get<Step::WhereNot>(k).inner.empty();
    // Branches that are all empty still count as children. The answer is then true more often than
    // strictly needed, which costs only a pass through the work list.
    case StepKind::WhereOr: return !std::get<Step::WhereOr>(k).branches.empty();
    case StepKind::Intersect: return !std::get<Step::Intersect>(k).steps.empty();
    case StepKind::Union: return !std::get<Step::Union>(k).steps.empty();
    case StepKind::Subtract: return !std::get<Step::Subtract>(k).steps.empty();
    case StepKind::Having: return !std::get<Step::Having>(k).conditions.empty();
    // The flat kinds are spelled out in place of a default label, so a compiler that warns about
    // incomplete switches can point at a new kind. `ScoreProject` and `SortByExpr` are among them
    // because their score expressions are not steps.
    case StepKind::One: case StepKind::Many: case StepKind::Collection: case StepKind::All:
    case StepKind::Forward: case StepKind::Backward: case StepKind::Hops: case StepKind::HopsTyped:
    case StepKind::Leaves: case StepKind::Roots: case StepKind::WhereEq: case StepKind::WhereNeq:
    case StepKind::WhereGt: case StepKind::WhereLt: case StepKind::WhereGte:
    case StepKind::WhereLte: case StepKind::WhereBetween: case StepKind::WhereIn:
    case StepKind::ArrayContains: case StepKind::Like: case StepKind::StDWithin:
    case StepKind::StContainsPoint: case StepKind::StWithin: case StepKind::StContains:
    case StepKind::StIntersects: case StepKind::StDistance: case StepKind::StLength:
    case StepKind::StPerimeter: case StepKind::StArea: case StepKind::VectorNear:
    case StepKind::SearchFilter: case StepKind::Bm25Filter: case StepKind::ScoreProject:
    case StepKind::WhereIsNull: case StepKind::GroupBy: case StepKind::Distinct:
    case StepKind::Sort: case StepKind::SortByVector: case StepKind::SortByExpr:
    case StepKind::Skip: case StepKind::Take: case StepKind::Select:
      return false;
  }
  return false;
}

// Whether releasing the step the ordinary way could go more than one level
// deep: some child has children of its own.
bool has_grandchildren(const Step& step) {
  // Looks at the direct children only and asks each one a question that does not recurse, so the
  // check itself uses constant stack however deep the tree is.
  auto any = [](const std::vector<Step>& list) {
    for (const Step& s : list)
      if (has_children(s)) return true;
    return false;
  };
  const Step::Kind& k = step.kind;
  switch (kind_id(step)) {
    case StepKind::WhereNot: {
      const auto& inner = std::get<Step::WhereNot>(k).inner;
      return !inner.empty() && has_children(*inner);
    }
    case StepKind::WhereOr:
      // The steps inside the branches are the children here, so each branch is searched until one
      // step with nested steps is found.
      for (const auto& branch : std::get<Step::WhereOr>(k).branches)
        if (any(branch)) return true;
      return false;
    case StepKind::Intersect: return any(std::get<Step::Intersect>(k).steps);
    case StepKind::Union: return any(std::get<Step::Union>(k).steps);
    case StepKind::Subtract: return any(std::get<Step::Subtract>(k).steps);
    case StepKind::Having: return any(std::get<Step::Having>(k).conditions);
    case StepKind::One: case StepKind::Many: case StepKind::Collection: case StepKind::All:
    case StepKind::Forward: case StepKind::Backward: case StepKind::Hops: case StepKind::HopsTyped:
    case StepKind::Leaves: case StepKind::Roots: case StepKind::WhereEq: case StepKind::WhereNeq:
    case StepKind::WhereGt: case StepKind::WhereLt: case StepKind::WhereGte:
    case StepKind::WhereLte: case StepKind::WhereBetween: case StepKind::WhereIn:
    case StepKind::ArrayContains: case StepKind::Like: case StepKind::StDWithin:
    case StepKind::StContainsPoint: case StepKind::StWithin: case StepKind::StContains:
    case StepKind::StIntersects: case StepKind::StDistance: case StepKind::StLength:
    case StepKind::StPerimeter: case StepKind::StArea: case StepKind::VectorNear:
    case StepKind::SearchFilter: case StepKind::Bm25Filter: case StepKind::ScoreProject:
    case StepKind::WhereIsNull: case StepKind::GroupBy: case StepKind::Distinct:
    case StepKind::Sort: case StepKind::SortByVector: case StepKind::SortByExpr:
    case StepKind::Skip: case StepKind::Take: case StepKind::Select:
      return false;
  }
  return false;
}

}  // namespace

// Nested steps are moved onto a work list and released one level at a
// time, so a chain of any depth costs heap, not stack. Each step popped off
// the list is emptied of its children before it is destroyed, which makes
// its own destructor return at the first check. A step whose children are
// all flat is released the ordinary way, one level deep.
Step::~Step() {
  // A flat step, or one whose children are all flat, stops here without creating the work list.
  // This is also where an emptied step ends up when it is destroyed.
  if (!has_grandchildren(*this)) return;
  std::vector<Step> pending;
  // For three nested `WhereNot` steps around a `Take`, the list first holds the second `WhereNot`.
  // Popping that adds the third, popping the third adds the `Take`, and popping the `Take` adds
  // nothing, so the list never holds more than one step.
  detach_children(*this, pending);
  while (!pending.empty()) {
    // The step is moved out before `pop_back`, which destroys the element. A reference into the
    // list would not do either, since `detach_children` appends to the same list and may
    // reallocate it.
    Step next = std::move(pending.back());
    pending.pop_back();
    detach_children(next, pending);
  }
}

// ---- Identity --------------------------------------------------------------

namespace {

// One overload per field type. The plain types come before the templates below because a template
// finds overloads for built-in types only among those declared ahead of it. A field of a type with
// no exact overload, such as int, would make the call ambiguous and stop the build.
bool same(uint64_t a, uint64_t b) { return a == b; }
bool same(uint32_t a, uint32_t b) { return a == b; }
bool same(bool a, bool b) { return a == b; }
// Floating-point fields go through `same_bits` because == would make a NaN differ from itself and
// treat 0.0 and -0.0 as equal.
bool same(double a, double b) { return same_bits(a, b); }
bool same(float a, float b) { return same_bits(a, b); }
bool same(const std::string& a, const std::string& b) { return a == b; }
bool same(const json::Value& a, const json::Value& b) { return identical(a, b); }
bool same(VectorMetric a, VectorMetric b) { return a == b; }
bool same(const GeoPoint& a, const GeoPoint& b) { return same(a.lat, b.lat) && same(a.lon, b.lon); }
bool same(const ScoreExpr& a, const ScoreExpr& b) { return identical(a, b); }
// Leads back to `identical` for nested steps, so lists and boxes of steps are compared to their
// full depth.
bool same(const Step& a, const Step& b) { return identical(a, b); }
bool same(const Box<Step>& a, const Box<Step>& b) {
  // Two empty boxes are the same and an empty one differs from a filled one. Only when both are
  // filled are they dereferenced.
  if (a.empty() || b.empty()) return a.empty() == b.empty();
  return identical(*a, *b);
}
template <typename T>
bool same(const std::optional<T>& a, const std::optional<T>& b) {
  // Follows the rule for boxes: two absent values are the same, and an absent value never equals a
  // present one, whatever that one holds.
  if (!a || !b) return a.has_value() == b.has_value();
  return same(*a, *b);
}
template <typename A, typename B>
bool same(const std::pair<A, B>& a, const std::pair<A, B>& b) {
  return same(a.first, b.first) && same(a.second, b.second);
}
template <typename T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
  // Checking the sizes first keeps the indexing into `b` within range. Elements are compared by
  // position, so equal elements in another order are not the same. For lists of lists the template
  // calls itself.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same(a[i], b[i])) return false;
  return true;
}

// The fields of each kind, in declaration order.
auto fields(const Step::One& s) { return std::tie(s.id); }
// Each tuple holds references and copies nothing, so it must not outlive its step. A member
// missing from its `tie` would be ignored silently by `identical`, whereas a kind with no overload
// at all fails to compile in the visit there.
auto fields(const Step::Many& s) { return std::tie(s.ids); }
auto fields(const Step::Collection& s) { return std::tie(s.collection_hash); }
// A kind without fields gives an empty tuple, for which `same_fields` returns true, so any two
// `All` steps are identical.
auto fields(const Step::All&) { return std::tie(); }
auto fields(const Step::Forward& s) { return std::tie(s.type_hash); }
auto fields(const Step::Backward& s) { return std::tie(s.type_hash); }
auto fields(const Step::Hops& s) { return std::tie(s.depth); }
auto fields(const Step::HopsTyped& s) { return std::tie(s.type_hash, s.min_depth, s.max_depth); }
auto fields(const Step::Leaves&) { return std::tie(); }
auto fields(const Step::Roots&) { return std::tie(); }
auto fields(const Step::WhereEq& s) { return std::tie(s.field, s.value); }
auto fields(const Step::WhereNeq& s) { return std::tie(s.field, s.value); }
auto fields(const Step::WhereGt& s) { return std::tie(s.field, s.value); }
auto fields(const Step::WhereLt& s) { return std::tie(s.field, s.value); }
auto fields(const Step::WhereGte& s) { return std::tie(s.field, s.value); }
auto fields(const Step::WhereLte& s) { return std::tie(s.field, s.value); }
auto fields(const Step::WhereBetween& s) { return std::tie(s.field, s.low, s.high); }
auto fields(const Step::WhereIn& s) { return std::tie(s.field, s.values); }
auto fields(const Step::ArrayContains& s) { return std::tie(s.field, s.values); }
auto fields(const Step::Like& s) { return std::tie(s.field, s.pattern, s.case_insensitive); }
auto fields(const Step::StDWithin& s) { return std::tie(s.lat, s.lon, s.max_meters); }
auto fields(const Step::StContainsPoint& s) { return std::tie(s.lat, s.lon); }
auto fields(const Step::StWithin& s) { return std::tie(s.ring); }
auto fields(const Step::StContains& s) { return std::tie(s.ring); }
auto fields(const Step::StIntersects& s) { return std::tie(s.ring); }
auto fields(const Step::StDistance& s) { return std::tie(s.field, s.lat, s.lon, s.max_meters); }
auto fields(const Step::StLength& s) { return std::tie(s.field, s.threshold); }
auto fields(const Step::StPerimeter& s) { return std::tie(s.field, s.threshold); }
auto fields(const Step::StArea& s) { return std::tie(s.field, s.threshold); }
auto fields(const Step::VectorNear& s) { return std::tie(s.field, s.query, s.k); }
auto fields(const Step::SearchFilter& s) { return std::tie(s.query, s.typo); }
auto fields(const Step::Bm25Filter& s) { return std::tie(s.field, s.query, s.min_score); }
auto fields(const Step::ScoreProject& s) { return std::tie(s.items); }
auto fields(const Step::WhereIsNull& s) { return std::tie(s.field, s.negated); }
auto fields(const Step::WhereNot& s) { return std::tie(s.inner); }
// Branches are compared in order, as are the steps within each, so two `WhereOr` steps with the
// same branches swapped are not identical.
auto fields(const Step::WhereOr& s) { return std::tie(s.branches); }
auto fields(const Step::Intersect& s) { return std::tie(s.steps); }
auto fields(const Step::Union& s) { return std::tie(s.steps); }
auto fields(const Step::Subtract& s) { return std::tie(s.steps); }
auto fields(const Step::GroupBy& s) { return std::tie(s.fields); }
auto fields(const Step::Having& s) { return std::tie(s.conditions); }
auto fields(const Step::Distinct&) { return std::tie(); }
auto fields(const Step::Sort& s) { return std::tie(s.keys); }
auto fields(const Step::SortByVector& s) { return std::tie(s.field, s.query, s.metric); }
auto fields(const Step::SortByExpr& s) { return std::tie(s.expr, s.ascending); }
auto fields(const Step::Skip& s) { return std::tie(s.count); }
auto fields(const Step::Take& s) { return std::tie(s.count); }
auto fields(const Step::Select& s) { return std::tie(s.items); }

template <typename Tuple, size_t... I>
bool same_fields(const Tuple& a, const Tuple& b, std::index_sequence<I...>) {
  // The fold compares field by field and stops at the first difference; over no fields it is true.
  return (same(std::get<I>(a), std::get<I>(b)) && ...);
}

}  // namespace

bool identical(const Step& a, const Step& b) {
  // Besides settling steps of different kinds, this makes the `std::get` below valid, which would
  // throw if `b` held another alternative. A `Skip` and a `Take` with equal counts already differ
  // here.
  if (a.index() != b.index()) return false;
  return std::visit(
      [&b](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Both tuples come from the same overload and so have the same type, which lets one index
        // sequence serve both. For `Skip` steps with counts 5 and 6 it holds the single index 0,
        // and comparing 5 with 6 gives false.
        auto fa = fields(x);
        auto fb = fields(std::get<T>(b.kind));
        return same_fields(fa, fb, std::make_index_sequence<std::tuple_size_v<decltype(fa)>>{});
      },
      a.kind);
}

bool identical(const std::vector<Step>& a, const std::vector<Step>& b) { return same(a, b); }

}  // namespace quendal::query
