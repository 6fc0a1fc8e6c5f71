// CASE select items. A `CaseCond` is one WHEN condition (which bound
// variable, which member, which comparison, against what value) and a
// `PlainCase` the whole item: its (condition, result) branches in WHEN
// order and the ELSE value. The query parser writes a `PlainCase` into the
// item text ("__CASE__" + its JSON) and the runner reads it back per node.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_value.h"

namespace quendal::query {

// The comparison of a CASE condition; left is the tested member, right the
// condition's value.
enum class CmpOp : uint8_t { Eq, Neq, Lt, Gt, Lte, Gte, ILike };

inline constexpr std::array<std::string_view, 7> kCmpOpNames = {
    "Eq", "Neq", "Lt", "Gt", "Lte", "Gte", "ILike"};

inline std::string_view cmp_op_name(CmpOp op) {
  return kCmpOpNames[static_cast<size_t>(op)];
}

// The number of an exact, case-sensitive operator name, or -1.
int cmp_op_identifier(std::string_view name);

struct CaseCond {
  // The pattern variable whose node is tested (MATCH rows); empty, and not
  // consulted, on the nodes of a plain query.
  std::string var;
  std::string field;
  CmpOp op = CmpOp::Eq;
  json::Value val;
};

struct PlainCase {
  std::vector<std::pair<CaseCond, json::Value>> branches;
  json::Value else_val;  // null when the CASE has no ELSE
};

// Structural equality with JSON values compared by number kind and float
// bits (see value_identity.h).
bool identical(const CaseCond& a, const CaseCond& b);
bool identical(const PlainCase& a, const PlainCase& b);

}  // namespace quendal::query
