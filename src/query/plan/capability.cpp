// The capability table and its walkers; see capability.h. To lift a
// refusal, delete its row.
#include "query/plan/capability.h"

#include <algorithm>
#include <array>

#include "query/plan/select_item_text.h"

namespace quendal::query {
namespace {

template <typename T>
inline constexpr size_t score_index = detail::IndexIn<T, ScoreExpr::Kind>::value;

struct Row {
  size_t kind;
  std::string_view name;
};

// ---- The table.

// No step or score expression is refused today; a subsystem that adds a
// kind before it can evaluate it lists the kind here.
constexpr std::array<Row, 0> kRefusedSteps{};
constexpr std::array<Row, 0> kRefusedScores{};

struct ItemRow {
  std::string_view prefix;
  std::string_view name;
};

// No select item is refused today; a subsystem that adds an item form
// before it can evaluate it lists its prefix here.
constexpr std::array<ItemRow, 0> kRefusedItems{};

// ---- Lookups.

template <size_t N>
std::optional<std::string_view> name_in(const std::array<Row, N>& rows, size_t kind) {
  for (const Row& r : rows)
    if (r.kind == kind) return r.name;
  return std::nullopt;
}

std::optional<std::string_view> item_name(std::string_view item) {
  for (const ItemRow& r : kRefusedItems)
    if (has_prefix(strip_aliases(item), r.prefix)) return r.name;
  return std::nullopt;
}

// The SQL name of a refused step itself, not looking inside it.
std::optional<std::string_view> step_own_name(const Step& step) {
  return name_in(kRefusedSteps, step.index());
}

// The walk: steps pending in reverse plan order, each step's own name
// looked at before what it holds.
struct Walk {
  std::vector<const Step*> pending;

  void push_list(std::span<const Step> steps) {
    for (size_t i = steps.size(); i-- > 0;) pending.push_back(&steps[i]);
  }
  std::optional<std::string_view> inside(const Step& step);
  std::optional<std::string_view> run() {
    while (!pending.empty()) {
      const Step* s = pending.back();
      pending.pop_back();
      if (auto name = step_own_name(*s)) return name;
      if (auto name = inside(*s)) return name;
    }
    return std::nullopt;
  }
};

// What a step holds: score expressions and select items are looked at at
// once; nested step lists are queued before the steps after it.
std::optional<std::string_view> Walk::inside(const Step& step) {
  if (const auto* e = std::get_if<Step::SortByExpr>(&step.kind)) return first_refused_score_name(e->expr);
  if (const auto* p = std::get_if<Step::ScoreProject>(&step.kind)) {
    for (const auto& item : p->items)
      if (auto name = first_refused_score_name(item.first)) return name;
  } else if (const auto* sel = std::get_if<Step::Select>(&step.kind)) {
    for (const std::string& item : sel->items)
      if (auto name = item_name(item)) return name;
  } else if (const auto* n = std::get_if<Step::WhereNot>(&step.kind)) {
    pending.push_back(&*n->inner);
  } else if (const auto* o = std::get_if<Step::WhereOr>(&step.kind)) {
    for (size_t b = o->branches.size(); b-- > 0;) push_list(o->branches[b]);
  } else if (const auto* h = std::get_if<Step::Having>(&step.kind)) {
    push_list(h->conditions);
  } else if (const auto* i = std::get_if<Step::Intersect>(&step.kind)) {
    push_list(i->steps);
  } else if (const auto* u = std::get_if<Step::Union>(&step.kind)) {
    push_list(u->steps);
  } else if (const auto* d = std::get_if<Step::Subtract>(&step.kind)) {
    push_list(d->steps);
  }
  return std::nullopt;
}

}  // namespace

bool is_refused_step(size_t step_kind) { return name_in(kRefusedSteps, step_kind).has_value(); }

bool is_refused_score(size_t score_kind) { return name_in(kRefusedScores, score_kind).has_value(); }

const ScoreExpr* first_refused_leaf(const ScoreExpr& expr) {
  // An explicit stack: trees built in code may be deeper than the C++
  // stack allows to recurse. Right operands are pushed first, so the left
  // one is looked at first.
  std::vector<const ScoreExpr*> pending{&expr};
  while (!pending.empty()) {
    const ScoreExpr* e = pending.back();
    pending.pop_back();
    if (is_refused_score(e->index())) return e;
    std::visit(
        [&](const auto& x) {
          if constexpr (requires { x.left; }) {
            pending.push_back(&*x.right);
            pending.push_back(&*x.left);
          } else if constexpr (requires { x.operand; }) {
            pending.push_back(&*x.operand);
          }
        },
        e->kind);
  }
  return nullptr;
}

std::optional<std::string_view> first_refused_score_name(const ScoreExpr& expr) {
  const ScoreExpr* leaf = first_refused_leaf(expr);
  if (leaf == nullptr) return std::nullopt;
  return name_in(kRefusedScores, leaf->index());
}

std::optional<std::string_view> first_refused_name(std::span<const Step> plan) {
  Walk walk;
  walk.push_list(plan);
  return walk.run();
}

Error refusal(std::string_view name) {
  return Error{"invalid value: " + std::string(name) + " is not supported yet"};
}

}  // namespace quendal::query
