// The evaluators of MATCH select items, WITH expressions and predicates
// over binding maps: one match of a pattern as a map from variable name to
// the JSON value bound to it (a node's payload, an edge's attributes, a
// path object, a value carried through a WITH stage). The pattern matcher
// and the graph runners call them; they read only their arguments and the
// clock, and never fail: a missing variable, field or value of the wrong
// kind gives null, or no value inside arithmetic, or false in a comparison.
//
// Aggregates count and fold only values that exist, as the aggregates of a
// plain SELECT do: an arithmetic expression has a value for a row only when
// every var.field term and every bare name reads a JSON number.
//
// The bound values are shared, not copied: a payload parsed once per query
// can be bound in every row that reaches its node.
#pragma once

#include <cstdint>
#include <limits>
#include <unordered_set>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "query/plan/match_mentions.h"
#include "query/plan/match_query.h"

namespace quendal::query {

// One match: variable name -> bound value, and for a node binding the id
// of the node (0 for any other value), so that a later WITH stage can
// start from the node itself. A name is bound at most once; binding it
// again replaces the earlier value (the later binding wins).
class BindingMap {
 public:
  struct Entry {
    std::string name;
    std::shared_ptr<const json::Value> value;
    uint64_t node = 0;
  };

  void bind(std::string name, std::shared_ptr<const json::Value> value, uint64_t node = 0);
  void bind(std::string name, json::Value value, uint64_t node = 0);
  // The value bound to `name`, or null when it is unbound.
  const json::Value* find(std::string_view name) const;
  // The node bound to `name`; 0 when none is.
  uint64_t node_of(std::string_view name) const;
  const std::vector<Entry>& entries() const { return entries_; }
  // Room for `n` bindings, so that binding them allocates once.
  void reserve(size_t n) { entries_.reserve(n); }
  size_t size() const { return entries_.size(); }

 private:
  // Few variables per pattern: a flat list beats a hash map here.
  std::vector<Entry> entries_;
};

// The member `field` of the object bound to `var`; with field "*" the
// bound value itself. Null when there is none.
const json::Value* bound_field(const BindingMap& row, std::string_view var, std::string_view field);

// One item over a group of rows (the whole result or one GROUP BY group).
json::Value eval_expr(const MatchItem& item, std::span<const BindingMap> rows);

// One item folded over rows given one at a time, for groups too large to
// hold: value() equals eval_expr over the same rows. Aggregates keep only
// their running state; any other item is taken from the first row.
class ItemFold {
 public:
  explicit ItemFold(const MatchItem& item) : item_(item) {}
  void add(const BindingMap& row);
  json::Value value() const;

 private:
  const MatchItem& item_;
  uint64_t rows_ = 0;
  uint64_t present_ = 0;  // COUNT(v.f): rows whose value is present and not null
  double sum_ = 0.0;
  double min_ = std::numeric_limits<double>::infinity();
  double max_ = -std::numeric_limits<double>::infinity();
  uint64_t folded_ = 0;  // SUM/AVG/MIN/MAX: rows with a value
  std::unordered_set<std::string> distinct_;  // COUNT(DISTINCT): key texts (json_key.h)
  std::optional<BindingMap> first_;
};

// The arithmetic value of a SUM/AVG/MIN/MAX expression for one row; none
// when a term reads no number.
std::optional<double> eval_arith(const MatchArith& arith, const BindingMap& row);

// A WITH expression for one row: Field and Name give the value (copied;
// null when there is none), arithmetic its number (null when a term reads
// no number or the result is not finite).
json::Value eval_row_value(const WithExpr& expr, const BindingMap& row);
// The arithmetic of a WITH expression; none when a term reads no number.
std::optional<double> eval_numeric_expr(const WithExpr& expr, const BindingMap& row);

// The MATCH comparison: null equals only null; a non-null value differs
// from null; numbers of any kind compare as 64-bit floats; texts compare
// bytewise and ILIKE matches case-insensitively; booleans test Eq and Neq
// only; arrays and objects are never equal; two different non-null kinds
// compare false under every operator, Neq included.
bool compare_values_by_op(CmpOp op, const json::Value& left, const json::Value& right);

// Unix seconds of a value, as a plain SELECT reads times; none when it is
// no time.
std::optional<int64_t> parse_datetime_text(const json::Value& v);

}  // namespace quendal::query
