// Variable mentions of MATCH items; see match_mentions.h.
#include "query/plan/match_mentions.h"

namespace quendal::query {

// Answers whether a MATCH select item reads a given variable by walking its expression.
// item_mentions_var dispatches on the item's kind: some kinds compare their own variable, the
// numeric aggregates go through the arithmetic walk that starts here, and text items go through
// cond_tree_mentions, which recurses into nested parts. The arithmetic walk appends a pair at a
// Field and otherwise descends left, then right, so a.x * 2 + b.y appends (a, x) and then (b, y).
// Entries already in the vector stay, and repeated variables are not merged.
void collect_expr_vars(const MatchArith& arith, std::vector<std::pair<std::string, std::string>>& out) {
  if (auto* f = std::get_if<MatchArith::Field>(&arith.kind)) {
    out.emplace_back(f->var, f->field);
    return;
  }
  auto walk = [&](const auto& b) {
    collect_expr_vars(*b.left, out);
    collect_expr_vars(*b.right, out);
  };
  // The variant holds one alternative at a time, so at most one of these four tests succeeds; a
  // literal fails them all and adds nothing.
  if (auto* b = std::get_if<MatchArith::Mul>(&arith.kind)) walk(*b);
  if (auto* b = std::get_if<MatchArith::Add>(&arith.kind)) walk(*b);
  if (auto* b = std::get_if<MatchArith::Sub>(&arith.kind)) walk(*b);
  if (auto* b = std::get_if<MatchArith::Div>(&arith.kind)) walk(*b);
}

// Collects the pairs of the whole tree first, then compares only the variable half, so the field
// name plays no part. An expression made of literals alone leaves the list empty and gives false.
bool numeric_expr_mentions(const MatchArith& arith, std::string_view name) {
  std::vector<std::pair<std::string, std::string>> vars;
  collect_expr_vars(arith, vars);
  for (const auto& [var, field] : vars)
    if (var == name) return true;
  return false;
}

namespace {

// Mutually recursive with cond_tree_mentions; an empty part list gives false.
bool any_mentions(const std::vector<TextExpr>& parts, std::string_view name) {
  for (const TextExpr& part : parts)
    if (cond_tree_mentions(part, name)) return true;
  return false;
}

// There is an overload for each alternative and no catch-all, so a kind added to TextExpr does not
// compile until it gets an answer here.
struct TextMentions {
  std::string_view name;
  bool operator()(const TextExpr::Field& f) const { return f.var == name; }
  bool operator()(const TextExpr::Lit&) const { return false; }
  bool operator()(const TextExpr::Concat& c) const { return any_mentions(c.parts, name); }
  bool operator()(const TextExpr::ConcatWs& c) const { return any_mentions(c.parts, name); }
  bool operator()(const TextExpr::Lower& l) const { return cond_tree_mentions(*l.operand, name); }
  bool operator()(const TextExpr::Coalesce& c) const { return any_mentions(c.parts, name); }
};

struct ItemMentions {
  std::string_view name;
  template <typename E>
  bool var_is(const E& e) const { return e.var == name; }

  bool operator()(const MatchExpr::VarField& e) const { return var_is(e); }
  bool operator()(const MatchExpr::WholeVar& e) const { return var_is(e); }
  bool operator()(const MatchExpr::CountDistinct& e) const { return var_is(e); }
  bool operator()(const MatchExpr::Sum& e) const { return numeric_expr_mentions(e.arith, name); }
  bool operator()(const MatchExpr::CountAll&) const { return false; }
  bool operator()(const MatchExpr::Avg& e) const { return numeric_expr_mentions(e.arith, name); }
  bool operator()(const MatchExpr::Min& e) const { return numeric_expr_mentions(e.arith, name); }
  bool operator()(const MatchExpr::Max& e) const { return numeric_expr_mentions(e.arith, name); }
  bool operator()(const MatchExpr::PathAvg& e) const { return var_is(e); }
  bool operator()(const MatchExpr::PathSum& e) const { return var_is(e); }
  bool operator()(const MatchExpr::PathMin& e) const { return var_is(e); }
  bool operator()(const MatchExpr::PathMax& e) const { return var_is(e); }
  bool operator()(const MatchExpr::PathProduct& e) const { return var_is(e); }
  bool operator()(const MatchExpr::PathFirst& e) const { return var_is(e); }
  bool operator()(const MatchExpr::PathLast& e) const { return var_is(e); }
  // The first branch whose condition tests the variable settles the answer; without branches it is
  // false.
  bool operator()(const MatchExpr::Case& e) const {
    for (const auto& [cond, result] : e.plain.branches)
      if (cond.var == name) return true;
    return false;
  }
  bool operator()(const MatchExpr::AgeDays& e) const { return var_is(e); }
  bool operator()(const MatchExpr::AgeHours& e) const { return var_is(e); }
  bool operator()(const MatchExpr::Now&) const { return false; }
  bool operator()(const MatchExpr::JsonArrayLength& e) const { return var_is(e); }
  bool operator()(const MatchExpr::PathFn& e) const { return var_is(e); }
  bool operator()(const MatchExpr::Text& e) const { return cond_tree_mentions(e.text, name); }
  bool operator()(const MatchExpr::CountValues& e) const { return var_is(e); }
};

}  // namespace

bool cond_tree_mentions(const TextExpr& text, std::string_view name) {
  return std::visit(TextMentions{name}, text.kind);
}

bool item_mentions_var(const MatchItem& item, std::string_view name) {
  return std::visit(ItemMentions{name}, item.expr.kind);
}

}  // namespace quendal::query
