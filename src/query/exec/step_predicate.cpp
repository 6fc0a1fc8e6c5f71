// Filter predicates over one node or one row. Every subject shares the
// unwrapping of NOT chains, the OR search and the value tests; they differ
// only in where the field value comes from: a node's payload, read and
// parsed once at the first test that needs it, the members a run of steps
// names, read from the payload's bytes by the caller, or the row itself.
#include "query/exec/step_predicate.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <string>

#include "common/number_order.h"
#include "storage/store_view.h"
#include "storage/payload_store.h"
#include "query/exec/select_item_eval.h"
#include "query/plan/select_item_text.h"
#include "query/exec/spatial_steps.h"
#include "query/exec/text_filters.h"
#include "text_index/like_match.h"

namespace quendal::query {
namespace {

// Range tests take numbers only, compared by exact value (a NaN on
// either side passes none).
bool is_number_below(const json::Value* v, const json::Value& bound, bool or_equal) {
  if (v == nullptr || !v->is_number()) return false;
  json::NumberOrder o = json::compare_numbers_exact(*v, bound);
  return o == json::NumberOrder::Less || (or_equal && o == json::NumberOrder::Equal);
}

bool is_number_above(const json::Value* v, const json::Value& bound, bool or_equal) {
  if (v == nullptr || !v->is_number()) return false;
  json::NumberOrder o = json::compare_numbers_exact(*v, bound);
  return o == json::NumberOrder::Greater || (or_equal && o == json::NumberOrder::Equal);
}

bool in_values(const json::Value& v, const std::vector<json::Value>& values) {
  for (const json::Value& e : values)
    if (json::equal_by_value(e, v)) return true;
  return false;
}

bool contains_all(const json::Value& v, const std::vector<json::Value>& values) {
  if (!v.is_array()) return false;
  const json::Array& have = v.as_array();
  for (const json::Value& want : values) {
    bool found = false;
    for (const json::Value& e : have) {
      if (json::equal_by_value(e, want)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

bool like_accepts(const json::Value* v, const Step::Like& s) {
  if (v == nullptr || !v->is_string()) return false;
  return s.case_insensitive ? like_match_ci(v->as_string(), s.pattern)
                            : like_match(v->as_string(), s.pattern);
}

// Where the field values of one subject come from. value_of gives the
// value a test of `field` (a step's own string) sees, null when absent,
// valid until the next call.
class NodeSubject {
 public:
  NodeSubject(const StoreView& db, uint64_t id, TextConditions* text) : db_(db), id_(id), text_(text) {}
  template <typename S>
  bool text_accepts(const S& step) const {
    return text_ != nullptr && text_->accepts(step, id_);
  }
  const json::Value* value_of(const std::string& field) {
    const json::Value* doc = payload();
    if (doc == nullptr) return nullptr;
    value_ = field_value(field, *doc, true);
    return value_ ? &*value_ : nullptr;
  }
  bool spatial(const Step& step) {
    const json::Value* doc = payload();
    return doc != nullptr && spatial_payload_test(*doc, step);
  }

 private:
  // The payload, read and parsed at the first call; null when the node
  // has none or it cannot be read or parsed.
  const json::Value* payload() {
    if (!read_) {
      payload_ = node_payload(db_, id_);
      read_ = true;
    }
    return payload_ ? &*payload_ : nullptr;
  }

  const StoreView& db_;
  uint64_t id_;
  TextConditions* text_;
  bool read_ = false;
  std::optional<json::Value> payload_;
  std::optional<json::Value> value_;
};

struct RowSubject {
  const json::Value& row;
  std::optional<json::Value> value;
  template <typename S>
  bool text_accepts(const S&) const {
    return false;
  }
  const json::Value* value_of(const std::string& field) {
    value = field_value(field, row, true);
    return value ? &*value : nullptr;
  }
  // A group row has no geometry; the plan check keeps spatial steps out of
  // HAVING.
  bool spatial(const Step&) const { return false; }
};

// The members a MemberPredicate read for one node.
struct MemberSubject {
  const MemberPredicate& run;
  std::span<const json::Value* const> values;
  template <typename S>
  bool text_accepts(const S&) const {
    return false;
  }
  const json::Value* value_of(const std::string& field) const { return values[run.slot_of(field)]; }
  // MemberPredicate::add takes no spatial step.
  bool spatial(const Step&) const { return false; }
};

const std::string* field_of(const Step& step) {
  return std::visit(
      [](const auto& s) -> const std::string* {
        if constexpr (requires { s.field; }) return &s.field;
        else return nullptr;
      },
      step.kind);
}

template <typename Subject>
bool decide(Subject& subject, const Step& step);

template <typename Subject>
bool decide_or(Subject& subject, const Step::WhereOr& s) {
  for (const std::vector<Step>& branch : s.branches) {
    bool all = true;
    for (const Step& inner : branch) {
      if (!decide(subject, inner)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

template <typename Subject>
bool decide(Subject& subject, const Step& step) {
  // NOT chains are unwrapped in a loop, each level flipping the answer.
  const Step* at = &step;
  bool negate = false;
  while (const auto* n = std::get_if<Step::WhereNot>(&at->kind)) {
    at = &*n->inner;
    negate = !negate;
  }
  bool answer;
  if (const auto* o = std::get_if<Step::WhereOr>(&at->kind)) {
    answer = decide_or(subject, *o);
  } else if (const auto* n = std::get_if<Step::WhereIsNull>(&at->kind)) {
    const json::Value* v = subject.value_of(n->field);
    answer = (v == nullptr || v->is_null()) != n->negated;
  } else if (is_spatial_step(*at)) {
    answer = subject.spatial(*at);
  } else if (const auto* s = std::get_if<Step::SearchFilter>(&at->kind)) {
    answer = subject.text_accepts(*s);
  } else if (const auto* b = std::get_if<Step::Bm25Filter>(&at->kind)) {
    answer = subject.text_accepts(*b);
  } else if (is_value_condition(*at)) {
    answer = test_value_condition(*at, subject.value_of(*field_of(*at)));
  } else {
    // The plan check refuses every other kind in a predicate position
    // before the run; reaching here is a fault of the caller.
    answer = false;
  }
  return answer != negate;
}

struct ConditionVisitor {
  const json::Value* v;
  bool operator()(const Step::WhereEq& s) const { return v && field_filter_equal(*v, s.value); }
  bool operator()(const Step::WhereNeq& s) const { return !v || !field_filter_equal(*v, s.value); }
  bool operator()(const Step::WhereGt& s) const { return is_number_above(v, s.value, false); }
  bool operator()(const Step::WhereLt& s) const { return is_number_below(v, s.value, false); }
  bool operator()(const Step::WhereGte& s) const { return is_number_above(v, s.value, true); }
  bool operator()(const Step::WhereLte& s) const { return is_number_below(v, s.value, true); }
  bool operator()(const Step::WhereBetween& s) const {
    return is_number_above(v, s.low, true) && is_number_below(v, s.high, true);
  }
  bool operator()(const Step::WhereIn& s) const { return v && in_values(*v, s.values); }
  bool operator()(const Step::ArrayContains& s) const { return v && contains_all(*v, s.values); }
  bool operator()(const Step::Like& s) const { return like_accepts(v, s); }
  // Every other kind: is_value_condition keeps them away. A kind placed
  // among the value conditions without an arm of its own fails the build.
  template <typename Kind>
  bool operator()(const Kind&) const {
    static_assert(step_index<Kind> < step_index<Step::WhereEq> || step_index<Kind> > step_index<Step::Like>,
                  "a value condition needs its own arm");
    assert(false && "test_value_condition called on a step that is not a value condition");
    return false;
  }
};

}  // namespace

bool eval_step_predicate(const StoreView& db, uint64_t id, const Step& step, TextConditions* text) {
  NodeSubject subject(db, id, text);
  return decide(subject, step);
}

bool eval_step_predicates(const StoreView& db, uint64_t id, std::span<const Step* const> steps,
                          TextConditions* text) {
  NodeSubject subject(db, id, text);
  return std::all_of(steps.begin(), steps.end(), [&](const Step* s) { return decide(subject, *s); });
}

bool eval_step_predicate_row(const json::Value& row, const Step& step) {
  RowSubject subject{row, std::nullopt};
  return decide(subject, step);
}

namespace {

// NOT chains are unwrapped in a loop, as decide does.
const Step& under_nots(const Step& step) {
  const Step* at = &step;
  while (const auto* n = std::get_if<Step::WhereNot>(&at->kind)) at = &*n->inner;
  return *at;
}

}  // namespace

size_t predicate_tests(const Step& outer) {
  const Step& step = under_nots(outer);
  if (const auto* o = std::get_if<Step::WhereOr>(&step.kind)) {
    size_t tests = 0;
    for (const std::vector<Step>& branch : o->branches)
      for (const Step& inner : branch) tests += predicate_tests(inner);
    return tests;
  }
  return 1;
}

namespace {

// The fields of the tests in `step`, through NOT and OR, appended to
// `out`; false when some test needs more than a plain top-level member.
bool collect_member_fields(const Step& outer, std::vector<const std::string*>& out) {
  const Step& step = under_nots(outer);
  if (const auto* o = std::get_if<Step::WhereOr>(&step.kind)) {
    for (const std::vector<Step>& branch : o->branches)
      for (const Step& inner : branch)
        if (!collect_member_fields(inner, out)) return false;
    return true;
  }
  const std::string* field = nullptr;
  if (const auto* n = std::get_if<Step::WhereIsNull>(&step.kind)) field = &n->field;
  else if (is_value_condition(step)) field = field_of(step);
  if (field == nullptr || !is_plain_field_name(*field)) return false;
  out.push_back(field);
  return true;
}

}  // namespace

bool MemberPredicate::add(const Step& step) {
  std::vector<const std::string*> fields;
  if (!collect_member_fields(step, fields)) return false;
  steps_.push_back(&step);
  for (const std::string* field : fields) {
    auto named = std::find(names_.begin(), names_.end(), std::string_view(*field));
    if (named == names_.end()) named = names_.insert(names_.end(), *field);
    slots_.emplace_back(field, static_cast<size_t>(named - names_.begin()));
  }
  std::sort(slots_.begin(), slots_.end(),
            [](const auto& a, const auto& b) { return std::less<>()(a.first, b.first); });
  return true;
}

size_t MemberPredicate::slot_of(const std::string& field) const {
  auto at = std::lower_bound(slots_.begin(), slots_.end(), &field,
                             [](const auto& slot, const std::string* f) { return std::less<>()(slot.first, f); });
  // Requires: `field` is the field of a test of an added step.
  assert(at != slots_.end() && at->first == &field);
  return at->second;
}

bool MemberPredicate::passes(std::span<const json::Value* const> values) const {
  // Requires: one value per name.
  assert(values.size() == names_.size());
  MemberSubject subject{*this, values};
  return std::all_of(steps_.begin(), steps_.end(), [&](const Step* s) { return decide(subject, *s); });
}

bool node_exists(const StoreView& db, uint64_t id) { return db.resolve_node(id) != nullptr; }

bool node_in_collection(const StoreView& db, uint64_t id, uint64_t collection_hash) {
  NodeRef n = db.resolve_node(id);
  return n != nullptr && db.collection_hash_of(*n) == collection_hash;
}

std::vector<uint64_t> every_node_id(const StoreView& db) { return db.all_node_ids(); }

const SpatialGrid* spatial_grid(const StoreView& db) { return db.grid(); }

bool is_plain_field_name(std::string_view name) {
  return name.find("__") == std::string_view::npos && name.find("->") == std::string_view::npos &&
         name.find_first_of("*()") == std::string_view::npos;
}

std::optional<json::Value> node_payload(const StoreView& db, uint64_t id) {
  std::optional<PayloadLocation> at = db.payload_location(id);
  if (!at) return std::nullopt;
  return db.payloads().read_value(at->offset, at->length);
}

std::optional<json::Value> field_value(std::string_view field, const json::Value& payload,
                                       bool evaluate_functions) {
  if (evaluate_functions && has_prefix(field, kFunctionPrefix))
    return eval_projection_item(field, payload);
  return resolve_field_value(field, payload);
}

bool field_filter_equal(const json::Value& a, const json::Value& b) { return json::equal_by_value(a, b); }

bool is_value_condition(const Step& step) {
  size_t k = step.index();
  return k >= step_index<Step::WhereEq> && k <= step_index<Step::Like>;
}

// Requires: is_value_condition(step).
bool test_value_condition(const Step& step, const json::Value* v) {
  return std::visit(ConditionVisitor{v}, step.kind);
}

}  // namespace quendal::query
