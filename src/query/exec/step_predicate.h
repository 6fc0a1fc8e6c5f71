// The per-subject test of one filter step. `eval_step_predicate` decides a
// step for a stored node, and `eval_step_predicate_row` for a row already
// in hand (a group row tested by HAVING). The pipeline's field-filter arms
// decide the same conditions for whole working lists; they share the value
// tests below, so a node kept by an arm is a node this predicate accepts.
//
// A node's payload is read and parsed at most once for all the tests of
// one call, however many branches of OR and NOT name its fields: an OR of
// a hundred equalities costs one parse and a hundred comparisons, not a
// hundred parses. A `MemberPredicate` goes further for a run of steps
// that only test plain top-level members: the caller reads just those
// members from the payload's bytes, once per node, and the whole run is
// decided from them.
//
// The predicate decides the kinds `WhereEq` to `ArrayContains`, `Like`,
// `WhereIsNull`, `WhereNot` and `WhereOr`, and for a node the nine spatial
// kinds (by the scan's test of spatial_steps.h), `SearchFilter` and
// `Bm25Filter`. No other kind reaches it:
// the plan check (plan_check.h) refuses a plan that places another kind
// under NOT, OR or HAVING before anything runs, so no step is ever counted
// true by default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "query/plan/step.h"

namespace quendal {
class StoreView;
class SpatialGrid;
}

namespace quendal::query {

class TextConditions;

// `text` decides the text steps (SearchFilter, Bm25Filter) and keeps their
// per-step results; without it they are false.
bool eval_step_predicate(const StoreView& db, uint64_t id, const Step& step,
                         TextConditions* text = nullptr);
// Whether the node passes every one of `steps`, its payload read once.
bool eval_step_predicates(const StoreView& db, uint64_t id, std::span<const Step* const> steps,
                          TextConditions* text = nullptr);
bool eval_step_predicate_row(const json::Value& row, const Step& step);

// The tests a filter step makes of a node at most: one per condition
// under its NOT and OR.
size_t predicate_tests(const Step& step);

// A run of filter steps decided from the plain top-level members they
// name: value conditions and IS NULL tests under any NOT and OR. The
// steps must outlive it.
class MemberPredicate {
 public:
  // Adds `step` to the run; false, adding nothing, when some test in it
  // needs more than a plain member (a function item or JSON path, a
  // spatial or text step).
  bool add(const Step& step);
  const std::vector<const Step*>& steps() const { return steps_; }
  // The members the run reads, each named once.
  std::span<const std::string_view> names() const { return names_; }
  // The position in names() of `field`, the field string of a test in an
  // added step.
  size_t slot_of(const std::string& field) const;
  // The tests the added steps make of a node, at most.
  size_t tests() const { return slots_.size(); }
  // Whether a node passes every added step, given its members: one value
  // per name, in the order of names(), null for an absent one.
  bool passes(std::span<const json::Value* const> values) const;

 private:
  std::vector<const Step*> steps_;
  std::vector<std::string_view> names_;
  // (the field string of each test, its slot), by the string's address.
  std::vector<std::pair<const std::string*, size_t>> slots_;
};

// Whether an id names a node.
bool node_exists(const StoreView& db, uint64_t id);
// Whether an id names a node of the collection.
bool node_in_collection(const StoreView& db, uint64_t id, uint64_t collection_hash);
// The ids of every node, in the database's order.
std::vector<uint64_t> every_node_id(const StoreView& db);
// The database's spatial grid; null while it has none.
const SpatialGrid* spatial_grid(const StoreView& db);

// True when the name holds none of "__", "->", "*", "(" and ")": a
// top-level member name that can be taken from payload bytes directly.
bool is_plain_field_name(std::string_view name);

// The payload of a node as a JSON value; none when it has no payload or
// the payload cannot be read or parsed.
std::optional<json::Value> node_payload(const StoreView& db, uint64_t id);

// The value a filter's field names in a payload (or row): a "__FUNC__" item
// is evaluated when `evaluate_functions` is set, every other name is
// resolved as a member name or JSON path.
std::optional<json::Value> field_value(std::string_view field, const json::Value& payload,
                                       bool evaluate_functions);

// JSON equality with numbers by their exact value at any depth (1 equals
// 1.0 and [1] equals [1.0]; 2^62 differs from 2^62 + 1).
bool field_filter_equal(const json::Value& a, const json::Value& b);

// The steps whose condition is a test of one field value: `WhereEq` to
// `ArrayContains`, and `Like`.
bool is_value_condition(const Step& step);

// Decides such a step for one value (nullptr: the value is absent).
bool test_value_condition(const Step& step, const json::Value* value);

}  // namespace quendal::query
