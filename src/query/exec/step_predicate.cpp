// Filter predicates over one node or one row. Both subjects share the
// unwrapping of NOT chains, the OR search and the value tests; they differ
// only in where the field value comes from: a node's payload, read and
// parsed for each step decided, or the row itself.
#include "query/exec/step_predicate.h"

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

// Where the field values of one subject come from.
struct NodeSubject {
  const StoreView& db;
  uint64_t id;
  TextConditions* text;
  template <typename S>
  bool text_accepts(const S& step) const {
    return text != nullptr && text->accepts(step, id);
  }
  std::optional<json::Value> value_of(std::string_view field) const {
    std::optional<json::Value> payload = node_payload(db, id);
    if (!payload) return std::nullopt;
    return field_value(field, *payload, true);
  }
  bool spatial(const Step& step) const { return spatial_node_test(db, id, step); }
};

struct RowSubject {
  const json::Value& row;
  template <typename S>
  bool text_accepts(const S&) const {
    return false;
  }
  std::optional<json::Value> value_of(std::string_view field) const {
    return field_value(field, row, true);
  }
  // A group row has no geometry; the plan check keeps spatial steps out of
  // HAVING.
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
bool decide(const Subject& subject, const Step& step);

template <typename Subject>
bool decide_or(const Subject& subject, const Step::WhereOr& s) {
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
bool decide(const Subject& subject, const Step& step) {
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
    std::optional<json::Value> v = subject.value_of(n->field);
    answer = (!v || v->is_null()) != n->negated;
  } else if (is_spatial_step(*at)) {
    answer = subject.spatial(*at);
  } else if (const auto* s = std::get_if<Step::SearchFilter>(&at->kind)) {
    answer = subject.text_accepts(*s);
  } else if (const auto* b = std::get_if<Step::Bm25Filter>(&at->kind)) {
    answer = subject.text_accepts(*b);
  } else if (is_value_condition(*at)) {
    std::optional<json::Value> v = subject.value_of(*field_of(*at));
    answer = test_value_condition(*at, v ? &*v : nullptr);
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
  return decide(NodeSubject{db, id, text}, step);
}

bool eval_step_predicate_row(const json::Value& row, const Step& step) {
  return decide(RowSubject{row}, step);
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
