// Finding non-finite floats anywhere in a plan.
#include "query/plan/non_finite.h"

#include <cmath>

namespace quendal::query {

namespace {

// One pending item of the walk: a step, a score expression or a JSON value.
struct Item {
  // One of the three pointers is set in each pushed item. run() tests step, then expr, and
  // dereferences value untested, so an item with all three null must not be pushed. They point
  // into the caller's plan and own nothing, so the plan has to stay alive and unchanged during the
  // walk.
  const Step* step = nullptr;
  const ScoreExpr* expr = nullptr;
  const json::Value* value = nullptr;
};

// Depth-first search over an explicit stack instead of recursion. run() pops an item, and its
// visit() either checks the floats held directly or pushes the nested parts, which land above the
// siblings still waiting and are therefore finished before them. For a plan [A, B] where A nests
// [x, y], the order is A, x, y, B. Both members carry state from one item to the next, so each
// search needs a fresh object.
class Walk {
 public:
  std::optional<double> run(const std::vector<Step>& plan) {
    push_steps(plan);
    // Tests whether found_ is engaged, not what it holds, which matters because a NaN would not
    // compare equal to itself. The loop ends at the first hit and leaves the rest of the stack
    // unvisited.
    while (!pending_.empty() && !found_) {
      Item item = pending_.back();
      pending_.pop_back();
      if (item.step != nullptr) visit(*item.step);
      else if (item.expr != nullptr) visit(*item.expr);
      else visit(*item.value);
    }
    return found_;
  }

 private:
  // Children are pushed last-first so that they come off the stack in
  // their order.
  void push_steps(const std::vector<Step>& steps) {
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) pending_.push_back({&*it, nullptr, nullptr});
  }
  // Operand cells are empty only in moved-from trees.
  void push_expr(const ScoreExpr* e) {
    if (e != nullptr) pending_.push_back({nullptr, e, nullptr});
  }
  void push_values(const std::vector<json::Value>& values) {
    for (auto it = values.rbegin(); it != values.rend(); ++it) pending_.push_back({nullptr, nullptr, &*it});
  }

  // Keeps the first hit: the overloads below run through their whole list even after one, and the
  // !found_ test stops a later bad value from replacing it.
  void check(double d) {
    if (!found_ && !std::isfinite(d)) found_ = d;
  }
  void check(const std::vector<float>& values) {
    // Widening keeps NaN and infinity as they are, and a finite 32-bit value always fits a double,
    // so the conversion neither hides nor creates a hit.
    for (float f : values) check(static_cast<double>(f));
  }
  void check(const std::vector<GeoPoint>& ring) {
    for (const GeoPoint& p : ring) {
      check(p.lat);
      check(p.lon);
    }
  }

  void visit(const json::Value& v) {
    switch (v.kind()) {
      case json::Kind::Float: check(*v.as_f64()); break;
      case json::Kind::Array: push_values(v.as_array()); break;
      case json::Kind::Object: {
        const json::Object& o = v.as_object();
        // Walks backward so that members come off the stack in the object's own order. The
        // decrement comes before the use, so end() is never dereferenced and an empty object
        // pushes nothing.
        for (auto it = o.end(); it != o.begin();) {
          --it;
          pending_.push_back({nullptr, nullptr, &it->second});
        }
        break;
      }
      // Null, booleans, strings and integers have no non-finite form, so they end here.
      default: break;
    }
  }

  void visit(const ScoreExpr& e) {
    const ScoreExpr::Kind& k = e.kind;
    // Right goes on the stack first so that left is examined first: for a subtraction of a NaN
    // literal from an infinite one, the infinity is returned.
    auto binary = [this](const auto& x) {
      push_expr(x.right.get());
      push_expr(x.left.get());
    };
    // There is no default, so a score kind missing from the list would be passed over without a
    // check; a new kind with a float or an operand needs its own case.
    switch (score_kind_id(e)) {
      case ScoreKind::Lit: check(std::get<ScoreExpr::Lit>(k).value); break;
      case ScoreKind::Field: case ScoreKind::Bm25: case ScoreKind::SearchScore: break;  // no floats
      case ScoreKind::Bm25Norm: check(std::get<ScoreExpr::Bm25Norm>(k).k); break;
      case ScoreKind::VectorCosine: check(std::get<ScoreExpr::VectorCosine>(k).query); break;
      case ScoreKind::VectorL2: check(std::get<ScoreExpr::VectorL2>(k).query); break;
      case ScoreKind::VectorDot: check(std::get<ScoreExpr::VectorDot>(k).query); break;
      case ScoreKind::VectorL1: check(std::get<ScoreExpr::VectorL1>(k).query); break;
      case ScoreKind::StDistance: {
        const auto& x = std::get<ScoreExpr::StDistance>(k);
        check(x.lat);
        check(x.lon);
        break;
      }
      case ScoreKind::Add: binary(std::get<ScoreExpr::Add>(k)); break;
      case ScoreKind::Sub: binary(std::get<ScoreExpr::Sub>(k)); break;
      case ScoreKind::Mul: binary(std::get<ScoreExpr::Mul>(k)); break;
      case ScoreKind::Div: binary(std::get<ScoreExpr::Div>(k)); break;
      case ScoreKind::Neg: push_expr(std::get<ScoreExpr::Neg>(k).operand.get()); break;
    }
  }

  void visit(const Step& s) {
    const Step::Kind& k = s.kind;
    switch (kind_id(s)) {
      case StepKind::WhereEq: pending_.push_back({nullptr, nullptr, &std::get<Step::WhereEq>(k).value}); break;
      case StepKind::WhereNeq: pending_.push_back({nullptr, nullptr, &std::get<Step::WhereNeq>(k).value}); break;
      // The comparison value is visited at once rather than pushed; a plain float is checked on
      // the spot, while an array or object still puts its elements on the stack.
      case StepKind::WhereGt: visit(std::get<Step::WhereGt>(k).value); break;
      case StepKind::WhereLt: visit(std::get<Step::WhereLt>(k).value); break;
      case StepKind::WhereGte: visit(std::get<Step::WhereGte>(k).value); break;
      case StepKind::WhereLte: visit(std::get<Step::WhereLte>(k).value); break;
      case StepKind::WhereBetween: {
        const auto& x = std::get<Step::WhereBetween>(k);
        visit(x.low);
        visit(x.high);
        break;
      }
      case StepKind::WhereIn: push_values(std::get<Step::WhereIn>(k).values); break;
      case StepKind::ArrayContains: push_values(std::get<Step::ArrayContains>(k).values); break;
      case StepKind::StDWithin: {
        const auto& x = std::get<Step::StDWithin>(k);
        check(x.lat);
        check(x.lon);
        check(x.max_meters);
        break;
      }
      case StepKind::StContainsPoint: {
        const auto& x = std::get<Step::StContainsPoint>(k);
        check(x.lat);
        check(x.lon);
        break;
      }
      case StepKind::StWithin: check(std::get<Step::StWithin>(k).ring); break;
      case StepKind::StContains: check(std::get<Step::StContains>(k).ring); break;
      case StepKind::StIntersects: check(std::get<Step::StIntersects>(k).ring); break;
      case StepKind::StDistance: {
        const auto& x = std::get<Step::StDistance>(k);
        check(x.lat);
        check(x.lon);
        check(x.max_meters);
        break;
      }
      case StepKind::StLength: check(std::get<Step::StLength>(k).threshold); break;
      case StepKind::StPerimeter: check(std::get<Step::StPerimeter>(k).threshold); break;
      case StepKind::StArea: check(std::get<Step::StArea>(k).threshold); break;
      case StepKind::VectorNear: check(std::get<Step::VectorNear>(k).query); break;
      case StepKind::Bm25Filter: check(std::get<Step::Bm25Filter>(k).min_score); break;
      case StepKind::ScoreProject: {
        const auto& items = std::get<Step::ScoreProject>(k).items;
        // Only the first half of each pair, the score expression, is pushed, in reverse so that
        // the items are searched in their written order.
        for (auto it = items.rbegin(); it != items.rend(); ++it) pending_.push_back({nullptr, &it->first, nullptr});
        break;
      }
      case StepKind::WhereNot: {
        const auto& inner = std::get<Step::WhereNot>(k).inner;
        // An empty box has nothing to point at, and inner.get() would otherwise risk an item with
        // no pointer set.
        if (!inner.empty()) pending_.push_back({inner.get(), nullptr, nullptr});
        break;
      }
      case StepKind::WhereOr: {
        const auto& branches = std::get<Step::WhereOr>(k).branches;
        // Reversed twice, over the branches here and over the steps in push_steps: branches [[a,
        // b], [c]] are pushed as c, b, a and come off as a, b, c.
        for (auto it = branches.rbegin(); it != branches.rend(); ++it) push_steps(*it);
        break;
      }
      case StepKind::Intersect: push_steps(std::get<Step::Intersect>(k).steps); break;
      case StepKind::Union: push_steps(std::get<Step::Union>(k).steps); break;
      case StepKind::Subtract: push_steps(std::get<Step::Subtract>(k).steps); break;
      case StepKind::Having: push_steps(std::get<Step::Having>(k).conditions); break;
      case StepKind::SortByVector: check(std::get<Step::SortByVector>(k).query); break;
      case StepKind::SortByExpr: pending_.push_back({nullptr, &std::get<Step::SortByExpr>(k).expr, nullptr}); break;
      // Listing these kinds by name instead of using a default lets a compiler's switch warning
      // point out a step kind that has no case yet.
      case StepKind::One: case StepKind::Many: case StepKind::Collection: case StepKind::All:
      case StepKind::Forward: case StepKind::Backward: case StepKind::Hops:
      case StepKind::HopsTyped: case StepKind::Leaves: case StepKind::Roots: case StepKind::Like:
      case StepKind::SearchFilter: case StepKind::WhereIsNull: case StepKind::GroupBy:
      case StepKind::Distinct: case StepKind::Sort: case StepKind::Skip: case StepKind::Take:
      case StepKind::Select:
        break;  // kinds without floats
    }
  }

  std::vector<Item> pending_;
  std::optional<double> found_;
};

}  // namespace

std::optional<double> find_non_finite_float(const std::vector<Step>& plan) {
  return Walk().run(plan);
}

}  // namespace quendal::query
