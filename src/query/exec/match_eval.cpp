// MATCH item evaluators; see match_eval.h. Each evaluator is a visitor
// with one arm per kind of its expression.
#include "query/exec/match_eval.h"

#include <cmath>
#include <limits>
#include <unordered_set>

#include "common/json_key.h"
#include "common/json_writer.h"
#include "common/number_order.h"
#include "query/exec/json_compare.h"
#include "scalar/date_time.h"
#include "common/unicode.h"
#include "text_index/like_match.h"

namespace quendal::query {

// Names stay unique because a rebind overwrites the entry in place, so `entries_` keeps the order
// of first binding. The node id is overwritten too: rebinding a node's name to a plain value with
// node 0 drops the old id.
void BindingMap::bind(std::string name, std::shared_ptr<const json::Value> value, uint64_t node) {
  for (Entry& e : entries_) {
    if (e.name == name) {
      e.value = std::move(value);
      e.node = node;
      return;
    }
  }
  entries_.push_back(Entry{std::move(name), std::move(value), node});
}

// Wraps the value in a shared pointer once, so copies of the row share it, and leaves the
// replace-or-append rule to the other overload.
void BindingMap::bind(std::string name, json::Value value, uint64_t node) {
  bind(std::move(name), std::make_shared<const json::Value>(std::move(value)), node);
}

// The pointer points into the shared value, so it holds only while some row still keeps that value
// bound.
const json::Value* BindingMap::find(std::string_view name) const {
  for (const Entry& e : entries_)
    if (e.name == name) return e.value.get();
  return nullptr;
}

uint64_t BindingMap::node_of(std::string_view name) const {
  for (const Entry& e : entries_)
    if (e.name == name) return e.node;
  // The same 0 is stored for bindings that are not nodes, so a caller can't tell an unbound name
  // from a plain value here.
  return 0;
}

const json::Value* bound_field(const BindingMap& row, std::string_view var, std::string_view field) {
  const json::Value* v = row.find(var);
  // An unbound variable is answered before "*" is looked at, so the call below never goes through
  // a null pointer.
  if (!v || field == "*") return v;
  return v->find(field);
}

namespace {

// JSON has no NaN or infinity, so a result that overflowed becomes null: 1e308 + 1e308 is infinite
// as a double and comes out as null.
json::Value finite_or_null(double d) { return std::isfinite(d) ? json::Value(d) : json::Value(); }

// Items that are not aggregates read the front row alone, so their answer depends on the order the
// caller gives the rows in.
const json::Value* first_row_field(std::span<const BindingMap> rows, const std::string& var,
                                   const std::string& field) {
  return rows.empty() ? nullptr : bound_field(rows.front(), var, field);
}

// An absent field and a stored JSON null both come out as null; callers that must tell them apart
// have to test the pointer first.
json::Value copy_or_null(const json::Value* v) { return v ? *v : json::Value(); }

std::optional<double> combine(char op, std::optional<double> l, std::optional<double> r) {
  // One missing operand leaves the whole expression without a value. It does not count as zero: a
  // missing price times 3 is no value, not 0.
  if (!l || !r) return std::nullopt;
  switch (op) {
    case '*': return *l * *r;
    case '+': return *l + *r;
    case '-': return *l - *r;
    // Division by zero gives 0 instead of an infinity, so the row still counts in an aggregate: 6
    // / 0 adds 0 to the sum and 1 to the count.
    case '/': return *r == 0.0 ? 0.0 : *l / *r;  // a NaN divisor divides
  }
  return std::nullopt;
}

std::optional<double> number_of(const json::Value* v) {
  return v ? v->as_f64() : std::nullopt;
}

// The running fold of SUM, AVG, MIN and MAX over the rows with a value.
struct Fold {
  double sum = 0.0;
  // The infinities are starting points that any finite number beats; one that survives to the end
  // tells `extreme_or_null` that nothing replaced it.
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  uint64_t count = 0;

  void add(double d) {
    // A NaN does enter the sum and the count, so SUM and AVG then end as null while MIN and MAX
    // still answer from the other rows.
    sum += d;
    if (d < min) min = d;  // a NaN never replaces the running value
    if (d > max) max = d;
    ++count;
  }
};

// Rows without a value are skipped, not folded as zero: values 4, none, 8 give sum 12 and count 2,
// hence an average of 6 and not 4.
Fold fold_rows(const MatchArith& arith, std::span<const BindingMap> rows) {
  Fold f;
  for (const BindingMap& row : rows)
    if (std::optional<double> d = eval_arith(arith, row)) f.add(*d);
  return f;
}

// MIN and MAX need no separate count check: with no value folded, the bound is still its starting
// infinity and becomes null here. An extreme that itself overflowed to infinity gives null as
// well.
json::Value extreme_or_null(double d) { return std::isinf(d) ? json::Value() : finite_or_null(d); }

// The numbers of the array in v.f of the first row, in order.
std::vector<double> path_numbers(std::span<const BindingMap> rows, const std::string& var,
                                 const std::string& field) {
  std::vector<double> out;
  const json::Value* v = first_row_field(rows, var, field);
  if (!v || !v->is_array()) return out;
  // Elements that are not numbers are passed over, so the path folds work on what is left: [2,
  // "x", 4] yields 2 and 4.
  for (const json::Value& e : v->as_array())
    if (std::optional<double> d = e.as_f64()) out.push_back(*d);
  return out;
}

// Declared ahead because the visitor and this function call each other for nested parts.
std::string text_of(const TextExpr& text, const BindingMap& row);

// A string is returned without quotes and a missing or null field as empty text; other kinds come
// out as their JSON text, so the number 5 gives "5".
std::string field_text(const BindingMap& row, const std::string& var, const std::string& field) {
  const json::Value* v = bound_field(row, var, field);
  if (!v || v->is_null()) return {};
  if (v->is_string()) return v->as_string();
  return json::to_string(*v);
}

// Holds a reference to the row, so it must not outlive the call that made it. Each arm returns
// text and none reports a missing value: absence is the empty string.
struct TextVisitor {
  const BindingMap& row;
  std::string operator()(const TextExpr::Field& f) const { return field_text(row, f.var, f.field); }
  std::string operator()(const TextExpr::Lit& l) const { return l.text; }
  std::string operator()(const TextExpr::Concat& c) const {
    std::string out;
    for (const TextExpr& part : c.parts) out += text_of(part, row);
    return out;
  }
  std::string operator()(const TextExpr::ConcatWs& c) const {
    std::string out;
    bool first = true;
    for (const TextExpr& part : c.parts) {
      std::string t = text_of(part, row);
      // Empty parts are dropped together with their separator: "a", "", "b" joined with "-" give
      // "a-b", not "a--b".
      if (t.empty()) continue;
      if (!first) out += c.sep;
      out += t;
      first = false;
    }
    return out;
  }
  std::string operator()(const TextExpr::Lower& l) const { return unicode::to_lower(text_of(*l.operand, row)); }
  std::string operator()(const TextExpr::Coalesce& c) const {
    for (const TextExpr& part : c.parts) {
      std::string t = text_of(part, row);
      // Empty text counts as absent, so a field holding "" falls through to the next part just as
      // a missing one does.
      if (!t.empty()) return t;
    }
    return {};
  }
};

std::string text_of(const TextExpr& text, const BindingMap& row) {
  return std::visit(TextVisitor{row}, text.kind);
}

// Aggregate arms walk all the rows; the other arms read the front row or none, and each must cope
// with an empty span. `ItemFold` repeats the aggregate rules row by row, so a change to an
// aggregate arm here has to be made there too.
struct ItemVisitor {
  std::span<const BindingMap> rows;

  json::Value first_field(const std::string& var, const std::string& field) const {
    return copy_or_null(first_row_field(rows, var, field));
  }
  json::Value age(const std::string& var, const std::string& field, int64_t unit) const {
    const json::Value* v = first_row_field(rows, var, field);
    // A missing field is answered with null here; a present one of whatever kind is left to
    // `age_value`.
    return v ? age_value(*v, unit) : json::Value();
  }
  json::Value path_fold(const std::string& var, const std::string& field, char how) const {
    std::vector<double> xs = path_numbers(rows, var, field);
    // An array that is missing, empty or without numbers gives null for every fold, the sum
    // included, unlike SUM over rows, which gives 0. It also keeps the average from dividing by
    // zero.
    if (xs.empty()) return json::Value();
    Fold f;
    double product = 1.0;
    for (double d : xs) {
      // All folds run in one pass and `how` picks one afterwards: for [2, 4] the sum is 6, the
      // average 3 and the product 8.
      f.add(d);
      product *= d;
    }
    switch (how) {
      case 'a': return finite_or_null(f.sum / static_cast<double>(f.count));
      case 's': return finite_or_null(f.sum);
      case '<': return extreme_or_null(f.min);
      case '>': return extreme_or_null(f.max);
      case '*': return finite_or_null(product);
    }
    return json::Value();
  }
  // Returns the end element whatever its kind, where `path_fold` skips non-numbers: the first of
  // ["x", 2] is "x".
  json::Value path_end(const std::string& var, const std::string& field, bool first) const {
    const json::Value* v = first_row_field(rows, var, field);
    if (!v || !v->is_array() || v->as_array().empty()) return json::Value();
    return first ? v->as_array().front() : v->as_array().back();
  }

  json::Value operator()(const MatchExpr::VarField& e) const { return first_field(e.var, e.field); }
  json::Value operator()(const MatchExpr::WholeVar& e) const { return first_field(e.var, "*"); }
  json::Value operator()(const MatchExpr::CountDistinct& e) const {
    std::unordered_set<std::string> seen;
    for (const BindingMap& row : rows) {
      const json::Value* v = bound_field(row, e.var, e.field);
      // Values are told apart by their key text, so two rows whose values share one count once;
      // nulls and missing fields are left out.
      if (v && !v->is_null()) seen.insert(json::key_text(*v));
    }
    return json::Value(static_cast<uint64_t>(seen.size()));
  }
  // With no value in any row the sum is still its starting 0, so SUM gives 0 where AVG, MIN and
  // MAX give null.
  json::Value operator()(const MatchExpr::Sum& e) const { return finite_or_null(fold_rows(e.arith, rows).sum); }
  json::Value operator()(const MatchExpr::CountAll&) const { return json::Value(static_cast<uint64_t>(rows.size())); }
  json::Value operator()(const MatchExpr::Avg& e) const {
    Fold f = fold_rows(e.arith, rows);
    if (f.count == 0) return json::Value();
    return finite_or_null(f.sum / static_cast<double>(f.count));
  }
  json::Value operator()(const MatchExpr::Min& e) const { return extreme_or_null(fold_rows(e.arith, rows).min); }
  json::Value operator()(const MatchExpr::Max& e) const { return extreme_or_null(fold_rows(e.arith, rows).max); }
  json::Value operator()(const MatchExpr::PathAvg& e) const { return path_fold(e.var, e.field, 'a'); }
  json::Value operator()(const MatchExpr::PathSum& e) const { return path_fold(e.var, e.field, 's'); }
  json::Value operator()(const MatchExpr::PathMin& e) const { return path_fold(e.var, e.field, '<'); }
  json::Value operator()(const MatchExpr::PathMax& e) const { return path_fold(e.var, e.field, '>'); }
  json::Value operator()(const MatchExpr::PathProduct& e) const { return path_fold(e.var, e.field, '*'); }
  json::Value operator()(const MatchExpr::PathFirst& e) const { return path_end(e.var, e.field, true); }
  json::Value operator()(const MatchExpr::PathLast& e) const { return path_end(e.var, e.field, false); }
  json::Value operator()(const MatchExpr::Case& e) const {
    // Without a row no branch is tried, not even one that a null would satisfy.
    if (rows.empty()) return e.plain.else_val;
    for (const auto& [cond, result] : e.plain.branches) {
      const json::Value* v = bound_field(rows.front(), cond.var, cond.field);
      // A missing field takes part in the comparison as null, and the first branch that holds
      // wins, so the order of branches matters.
      if (compare_json_by_op(v ? *v : json::Value(), cond.op, cond.val)) return result;
    }
    return e.plain.else_val;
  }
  json::Value operator()(const MatchExpr::AgeDays& e) const { return age(e.var, e.field, 86400); }
  json::Value operator()(const MatchExpr::AgeHours& e) const { return age(e.var, e.field, 3600); }
  json::Value operator()(const MatchExpr::Now&) const {
    return json::Value(static_cast<uint64_t>(unix_now_seconds()));
  }
  json::Value operator()(const MatchExpr::JsonArrayLength& e) const {
    const json::Value* v = first_row_field(rows, e.var, e.field);
    if (!v || !v->is_array()) return json::Value();
    return json::Value(static_cast<uint64_t>(v->as_array().size()));
  }
  json::Value operator()(const MatchExpr::PathFn& e) const {
    // Indexed by the numeric value of `e.fn`, so the order here must follow that enum, and a new
    // enumerator needs an entry or the read runs past the end.
    static constexpr const char* kMembers[] = {"length", "nodes", "relationships"};
    return first_field(e.var, kMembers[static_cast<size_t>(e.fn)]);
  }
  json::Value operator()(const MatchExpr::Text& e) const {
    // No row gives null, whereas a row whose fields are all missing gives text, possibly empty.
    if (rows.empty()) return json::Value();
    return json::Value(text_of(e.text, rows.front()));
  }
  json::Value operator()(const MatchExpr::CountValues& e) const {
    uint64_t n = 0;
    for (const BindingMap& row : rows) {
      const json::Value* v = bound_field(row, e.var, e.field);
      if (v && !v->is_null()) ++n;
    }
    return json::Value(n);
  }
};

struct ArithVisitor {
  const BindingMap& row;
  std::optional<double> operator()(const MatchArith::Field& f) const {
    return number_of(bound_field(row, f.var, f.field));
  }
  std::optional<double> operator()(const MatchArith::Lit& l) const { return l.value; }
  std::optional<double> operator()(const MatchArith::Mul& b) const { return bin('*', b); }
  std::optional<double> operator()(const MatchArith::Add& b) const { return bin('+', b); }
  std::optional<double> operator()(const MatchArith::Sub& b) const { return bin('-', b); }
  std::optional<double> operator()(const MatchArith::Div& b) const { return bin('/', b); }
  // A template because the four operator nodes are separate types that share only `left` and
  // `right`. Both sides are evaluated before `combine` checks whether either is missing.
  template <typename B>
  std::optional<double> bin(char op, const B& b) const {
    return combine(op, eval_arith(*b.left, row), eval_arith(*b.right, row));
  }
};

// Same arithmetic as `ArithVisitor`, plus bare names, which read the whole bound value and so have
// a number only when that value is itself one.
struct WithVisitor {
  const BindingMap& row;
  std::optional<double> operator()(const WithExpr::Field& f) const {
    return number_of(bound_field(row, f.var, f.field));
  }
  std::optional<double> operator()(const WithExpr::Name& n) const { return number_of(row.find(n.name)); }
  std::optional<double> operator()(const WithExpr::Lit& l) const { return l.value; }
  std::optional<double> operator()(const WithExpr::Mul& b) const { return bin('*', b); }
  std::optional<double> operator()(const WithExpr::Add& b) const { return bin('+', b); }
  std::optional<double> operator()(const WithExpr::Sub& b) const { return bin('-', b); }
  std::optional<double> operator()(const WithExpr::Div& b) const { return bin('/', b); }
  template <typename B>
  std::optional<double> bin(char op, const B& b) const {
    return combine(op, eval_numeric_expr(*b.left, row), eval_numeric_expr(*b.right, row));
  }
};

// Byte order, not alphabetical or numeric order: "Z" sorts before "a", and "10" before "9".
int compare_bytes(const std::string& a, const std::string& b) { return a.compare(b); }

// Turns a three-way result into the operator's answer; only the sign of `c` counts, as
// `std::string::compare` promises no particular magnitude.
bool ordered(CmpOp op, int c) {
  switch (op) {
    case CmpOp::Eq: return c == 0;
    case CmpOp::Neq: return c != 0;
    case CmpOp::Lt: return c < 0;
    case CmpOp::Gt: return c > 0;
    case CmpOp::Lte: return c <= 0;
    case CmpOp::Gte: return c >= 0;
    // Pattern matching has no ordering, so ILIKE between two numbers is false; `compare_texts`
    // handles it before it gets here.
    case CmpOp::ILike: return false;
  }
  return false;
}

// Two numbers by exact value; against a NaN only != holds.
bool compare_numbers(CmpOp op, const json::Value& l, const json::Value& r) {
  switch (json::compare_numbers_exact(l, r)) {
    case json::NumberOrder::Less: return ordered(op, -1);
    case json::NumberOrder::Equal: return ordered(op, 0);
    case json::NumberOrder::Greater: return ordered(op, 1);
    case json::NumberOrder::Unordered: return op == CmpOp::Neq;
  }
  return false;
}

bool compare_texts(CmpOp op, const std::string& l, const std::string& r) {
  if (op == CmpOp::ILike) return like_match_ci(l, r);
  return ordered(op, compare_bytes(l, r));
}

}  // namespace

json::Value eval_expr(const MatchItem& item, std::span<const BindingMap> rows) {
  // `std::visit` needs an arm for every alternative, so a new item kind without one in
  // `ItemVisitor` fails to compile.
  return std::visit(ItemVisitor{rows}, item.expr.kind);
}

std::optional<double> eval_arith(const MatchArith& arith, const BindingMap& row) {
  return std::visit(ArithVisitor{row}, arith.kind);
}

std::optional<double> eval_numeric_expr(const WithExpr& expr, const BindingMap& row) {
  return std::visit(WithVisitor{row}, expr.kind);
}

json::Value eval_row_value(const WithExpr& expr, const BindingMap& row) {
  // Fields and names are copied before any arithmetic is tried, so texts, arrays and objects pass
  // through a WITH unchanged; the numeric path would turn them into null.
  if (auto* f = std::get_if<WithExpr::Field>(&expr.kind)) return copy_or_null(bound_field(row, f->var, f->field));
  if (auto* n = std::get_if<WithExpr::Name>(&expr.kind)) return copy_or_null(row.find(n->name));
  std::optional<double> d = eval_numeric_expr(expr, row);
  return d ? finite_or_null(*d) : json::Value();
}

namespace {

// Null means the item is not one of the four arithmetic folds; `add` relies on that to try the
// counting kinds next.
const MatchArith* folded_arith(const MatchExpr& e) {
  if (auto* x = std::get_if<MatchExpr::Sum>(&e.kind)) return &x->arith;
  if (auto* x = std::get_if<MatchExpr::Avg>(&e.kind)) return &x->arith;
  if (auto* x = std::get_if<MatchExpr::Min>(&e.kind)) return &x->arith;
  if (auto* x = std::get_if<MatchExpr::Max>(&e.kind)) return &x->arith;
  return nullptr;
}

}  // namespace

void ItemFold::add(const BindingMap& row) {
  // Counted before any early return, because COUNT(*) includes rows that have no value for
  // anything else.
  ++rows_;
  const MatchExpr& e = item_.expr;
  if (const MatchArith* arith = folded_arith(e)) {
    std::optional<double> d = eval_arith(*arith, row);
    // Leaves before `folded_` is raised, so AVG divides only by the rows that gave a number.
    if (!d) return;
    sum_ += *d;
    if (*d < min_) min_ = *d;  // a NaN never replaces the running value
    if (*d > max_) max_ = *d;
    ++folded_;
  } else if (auto* c = std::get_if<MatchExpr::CountValues>(&e.kind)) {
    const json::Value* v = bound_field(row, c->var, c->field);
    if (v && !v->is_null()) ++present_;
  } else if (auto* c = std::get_if<MatchExpr::CountDistinct>(&e.kind)) {
    const json::Value* v = bound_field(row, c->var, c->field);
    if (v && !v->is_null()) distinct_.insert(json::key_text(*v));
  } else if (!std::holds_alternative<MatchExpr::CountAll>(e.kind) && !first_) {
    // Only the first row is kept, and copying it shares the bound values, so memory does not grow
    // with the group. COUNT(*) is excluded above since it needs no row.
    first_ = row;
  }
}

// Changes no state, so it can be called midway and more rows added after. The item is held by
// reference and must still be alive at this call.
json::Value ItemFold::value() const {
  const MatchExpr& e = item_.expr;
  if (std::holds_alternative<MatchExpr::Sum>(e.kind)) return finite_or_null(sum_);
  if (std::holds_alternative<MatchExpr::Avg>(e.kind)) {
    // Without this test an empty group would compute 0 / 0.
    return folded_ ? finite_or_null(sum_ / static_cast<double>(folded_)) : json::Value();
  }
  if (std::holds_alternative<MatchExpr::Min>(e.kind)) return extreme_or_null(min_);
  if (std::holds_alternative<MatchExpr::Max>(e.kind)) return extreme_or_null(max_);
  if (std::holds_alternative<MatchExpr::CountAll>(e.kind)) return json::Value(rows_);
  if (std::holds_alternative<MatchExpr::CountValues>(e.kind)) return json::Value(present_);
  if (std::holds_alternative<MatchExpr::CountDistinct>(e.kind)) {
    return json::Value(static_cast<uint64_t>(distinct_.size()));
  }
  // The remaining kinds go through `eval_expr` with a span of the one kept row, or an empty span
  // when no row came, so a CASE then gives its else value.
  return first_ ? eval_expr(item_, std::span<const BindingMap>(&*first_, 1)) : eval_expr(item_, {});
}

bool compare_values_by_op(CmpOp op, const json::Value& left, const json::Value& right) {
  // Nulls are settled before the kinds are compared, since a null against a number would otherwise
  // end as false. Null against 5 holds only under Neq, and null against null only under Eq, so Lte
  // and Gte are false even for two nulls.
  if (left.is_null() || right.is_null()) {
    bool both = left.is_null() && right.is_null();
    return op == (both ? CmpOp::Eq : CmpOp::Neq);
  }
  if (left.is_number() && right.is_number()) return compare_numbers(op, left, right);
  if (left.is_string() && right.is_string()) return compare_texts(op, left.as_string(), right.as_string());
  // Booleans have no order: any operator but Eq and Neq falls through to the final false.
  if (left.is_bool() && right.is_bool()) {
    if (op == CmpOp::Eq) return left.as_bool() == right.as_bool();
    if (op == CmpOp::Neq) return left.as_bool() != right.as_bool();
  }
  // Arrays and objects never compare equal; different kinds compare false.
  return false;
}

std::optional<int64_t> parse_datetime_text(const json::Value& v) { return value_to_unix_seconds(v); }

}  // namespace quendal::query
