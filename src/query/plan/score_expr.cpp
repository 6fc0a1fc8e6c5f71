// Score expression trees: variant names, release without recursion and
// structural identity.
#include "query/plan/score_expr.h"

#include "common/variant_names.h"

#include <memory>

#include "query/plan/value_identity.h"

namespace quendal::query {

// The index is built on the first call and shared by later ones; C++ makes the initialization of a
// local static happen once even with several threads.
int score_expr_identifier(std::string_view name) {
  static const NameIndex index(kScoreExprNames);
  return index.find(name);
}

namespace {

// The operand cells of an operator node, or nulls for a leaf.
std::pair<Box<ScoreExpr>*, Box<ScoreExpr>*> operands(ScoreExpr& e) {
  // Returns pointers to the cells inside `e`, not copies, so the destructor can empty them. A null
  // first pointer marks a leaf, and callers test just that one: Neg puts its operand first and
  // leaves the second null.
  switch (score_kind_id(e)) {
    case ScoreKind::Add: { auto& x = std::get<ScoreExpr::Add>(e.kind); return {&x.left, &x.right}; }
    case ScoreKind::Sub: { auto& x = std::get<ScoreExpr::Sub>(e.kind); return {&x.left, &x.right}; }
    case ScoreKind::Mul: { auto& x = std::get<ScoreExpr::Mul>(e.kind); return {&x.left, &x.right}; }
    case ScoreKind::Div: { auto& x = std::get<ScoreExpr::Div>(e.kind); return {&x.left, &x.right}; }
    case ScoreKind::Neg: { auto& x = std::get<ScoreExpr::Neg>(e.kind); return {&x.operand, nullptr}; }
    case ScoreKind::Lit: case ScoreKind::Field: case ScoreKind::Bm25: case ScoreKind::Bm25Norm:
    case ScoreKind::SearchScore: case ScoreKind::VectorCosine: case ScoreKind::VectorL2:
    case ScoreKind::VectorDot: case ScoreKind::VectorL1: case ScoreKind::StDistance:
      break;  // leaves
  }
  return {nullptr, nullptr};
}

}  // namespace

// Operand cells are taken out of their parents onto a work list and freed
// one at a time after their own operands have been taken out, so no
// destructor ever finds more than one level below it.
ScoreExpr::~ScoreExpr() {
  auto [l, r] = operands(*this);
  if (l == nullptr) return;
  // Operands that are leaves are released the ordinary way, one level deep.
  auto is_leaf = [](const Box<ScoreExpr>* cell) {
    // An empty cell counts as a leaf. This is what lets a node whose operands were already taken
    // out end its destructor at once.
    return cell == nullptr || cell->empty() || operands(*cell->get()).first == nullptr;
  };
  // Small nodes such as a + b stop here and never allocate the work list.
  if (is_leaf(l) && is_leaf(r)) return;
  std::vector<std::unique_ptr<ScoreExpr>> pending;
  auto take = [&pending](Box<ScoreExpr>* cell) {
    // release_cell hands the node over to the list and leaves the cell empty, so the parent no
    // longer destroys it.
    if (cell != nullptr && !cell->empty()) pending.push_back(cell->release_cell());
  };
  take(l);
  take(r);
  while (!pending.empty()) {
    // Moved out before pop_back, since the operands pushed below may reallocate the list. For
    // ((a+b)+c)+d the list starts with (a+b)+c and d. d is freed, then (a+b)+c gives up a+b and c
    // and is freed with empty cells, and so on. The depth of the tree costs list space instead of
    // call stack.
    std::unique_ptr<ScoreExpr> next = std::move(pending.back());
    pending.pop_back();
    auto [nl, nr] = operands(*next);
    take(nl);
    take(nr);
  }
}

namespace {

bool same_vec(const std::vector<float>& a, const std::vector<float>& b) {
  // The sizes must match before the loop, which indexes both vectors by the length of `a`.
  // Elements go through same_bits because with == a NaN would never match itself.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same_bits(a[i], b[i])) return false;
  return true;
}

bool same_box(const Box<ScoreExpr>& a, const Box<ScoreExpr>& b) {
  // Two empty cells are the same and an empty one differs from a filled one. The test must come
  // before the dereferences below.
  if (a.empty() || b.empty()) return a.empty() == b.empty();
  return identical(*a, *b);
}

template <typename T>
bool same_vector_variant(const T& x, const T& y) {
  return x.field == y.field && same_vec(x.query, y.query);
}

template <typename T>
bool same_binary(const T& x, const T& y) {
  // Operands are compared by position, so a + b and b + a are not identical even though they add
  // up to the same.
  return same_box(x.left, y.left) && same_box(x.right, y.right);
}

}  // namespace

bool identical(const ScoreExpr& a, const ScoreExpr& b) {
  // Besides telling different kinds apart, this makes the std::get calls on `b` valid: they use
  // the kind of `a` and would throw if `b` held another.
  if (a.index() != b.index()) return false;
  switch (score_kind_id(a)) {
    case ScoreKind::Lit: return same_bits(std::get<ScoreExpr::Lit>(a.kind).value, std::get<ScoreExpr::Lit>(b.kind).value);
    case ScoreKind::Field: return std::get<ScoreExpr::Field>(a.kind).name == std::get<ScoreExpr::Field>(b.kind).name;
    case ScoreKind::Bm25: {
      auto& x = std::get<ScoreExpr::Bm25>(a.kind);
      auto& y = std::get<ScoreExpr::Bm25>(b.kind);
      return x.field == y.field && x.query == y.query;
    }
    case ScoreKind::Bm25Norm: {
      auto& x = std::get<ScoreExpr::Bm25Norm>(a.kind);
      auto& y = std::get<ScoreExpr::Bm25Norm>(b.kind);
      // Floating-point parameters are compared with same_bits and texts with ==, as in the other
      // cases.
      return x.field == y.field && x.query == y.query && same_bits(x.k, y.k);
    }
    case ScoreKind::SearchScore: return std::get<ScoreExpr::SearchScore>(a.kind).query == std::get<ScoreExpr::SearchScore>(b.kind).query;
    case ScoreKind::VectorCosine: return same_vector_variant(std::get<ScoreExpr::VectorCosine>(a.kind), std::get<ScoreExpr::VectorCosine>(b.kind));
    case ScoreKind::VectorL2: return same_vector_variant(std::get<ScoreExpr::VectorL2>(a.kind), std::get<ScoreExpr::VectorL2>(b.kind));
    case ScoreKind::VectorDot: return same_vector_variant(std::get<ScoreExpr::VectorDot>(a.kind), std::get<ScoreExpr::VectorDot>(b.kind));
    case ScoreKind::VectorL1: return same_vector_variant(std::get<ScoreExpr::VectorL1>(a.kind), std::get<ScoreExpr::VectorL1>(b.kind));
    case ScoreKind::StDistance: {
      auto& x = std::get<ScoreExpr::StDistance>(a.kind);
      auto& y = std::get<ScoreExpr::StDistance>(b.kind);
      return x.field == y.field && same_bits(x.lat, y.lat) && same_bits(x.lon, y.lon);
    }
    case ScoreKind::Add: return same_binary(std::get<ScoreExpr::Add>(a.kind), std::get<ScoreExpr::Add>(b.kind));
    case ScoreKind::Sub: return same_binary(std::get<ScoreExpr::Sub>(a.kind), std::get<ScoreExpr::Sub>(b.kind));
    case ScoreKind::Mul: return same_binary(std::get<ScoreExpr::Mul>(a.kind), std::get<ScoreExpr::Mul>(b.kind));
    case ScoreKind::Div: return same_binary(std::get<ScoreExpr::Div>(a.kind), std::get<ScoreExpr::Div>(b.kind));
    // Operators recurse through same_box, one level of calls for each level of the tree, and stop
    // at the first difference.
    case ScoreKind::Neg: return same_box(std::get<ScoreExpr::Neg>(a.kind).operand, std::get<ScoreExpr::Neg>(b.kind).operand);
  }
  return false;
}

}  // namespace quendal::query
