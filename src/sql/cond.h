// Cond, the parsed form of one condition of a WHERE or HAVING clause. It
// still speaks the language of the SQL text (a comparison, a BETWEEN, a
// spatial predicate, a NOT, an OR of AND groups); every variant stands for
// exactly one plan step, which `compile_cond` makes of it. Computed values
// (aggregates, time parts, truncated dates, JSON paths) are compared through
// pseudo-field names that the query runner knows how to compute.
//
// The parser's nesting budget bounds every Cond it builds to 256 levels, so
// the recursive walks over a tree (lowering, release) are bounded too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json_value.h"
#include "geo/geo_point.h"

namespace quendal::sql {

// The operator of a comparison, in its own order; not CmpOp, whose order
// (Eq, Neq, Lt, Gt, ...) differs.
enum class CondOp : uint8_t { Eq, Neq, Gt, Lt, Gte, Lte };

// Latitude first, in writing order.
using Ring = std::vector<GeoPoint>;

struct Cond;

namespace cond {

struct Cmp {
  std::string field;
  json::Value value;
  CondOp op = CondOp::Eq;
};
struct Between {
  std::string field;
  json::Value lo = 0.0;  // numbers, as parse_number_value reads them
  json::Value hi = 0.0;
};
struct In {
  std::string field;
  std::vector<json::Value> values;
};
struct Like {
  std::string field;
  std::string pattern;
  bool ilike = false;
};
struct StDWithin {
  double lat = 0;
  double lon = 0;
  double meters = 0;
};
struct StContainsPoint {
  double lat = 0;
  double lon = 0;
};
struct StWithin {
  Ring ring;
};
struct StContains {
  Ring ring;
};
struct StIntersects {
  Ring ring;
};
struct StDistance {
  std::string field;
  double lat = 0;
  double lon = 0;
  double max_meters = 0;
};
struct StLength {
  std::string field;
  double min = 0;
};
struct StPerimeter {
  std::string field;
  double min = 0;
};
struct StArea {
  std::string field;
  double min = 0;
};
// BM25(field, 'query') while its comparison is being read; never returned
// by the condition parser.
struct Bm25Func {
  std::string field;
  std::string query;
};
struct Bm25Filter {
  std::string field;
  std::string query;
  double min = 0;
};
struct VectorNear {
  std::string field;
  std::vector<float> query;
  uint64_t k = 0;
};
struct IsNull {
  std::string field;
  bool negated = false;
};
struct ArrayContains {
  std::string field;
  std::vector<json::Value> values;
};
struct Not {
  std::unique_ptr<Cond> inner;
};
// At least one group, each of at least one condition.
struct Or {
  std::vector<std::vector<Cond>> groups;
};
struct SearchFilter {
  std::string query;
  std::optional<uint32_t> typo;
};

}  // namespace cond

struct Cond {
  using Kind =
      std::variant<cond::Cmp, cond::Between, cond::In, cond::Like, cond::StDWithin,
                   cond::StContainsPoint, cond::StWithin, cond::StContains, cond::StIntersects,
                   cond::StDistance, cond::StLength, cond::StPerimeter, cond::StArea,
                   cond::Bm25Func, cond::Bm25Filter, cond::VectorNear, cond::IsNull,
                   cond::ArrayContains, cond::Not, cond::Or, cond::SearchFilter>;

  template <typename T>
    requires std::is_constructible_v<Kind, T&&> && (!std::is_same_v<std::decay_t<T>, Cond>)
  Cond(T&& kind) : kind(std::forward<T>(kind)) {}

  Kind kind;
};

}  // namespace quendal::sql
