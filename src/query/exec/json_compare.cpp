// compare_json_by_op: one arm per operator, in the operator's declared order.
#include "query/exec/json_compare.h"

#include <optional>
#include <string_view>

#include "common/number_order.h"
#include "text_index/like_match.h"

namespace quendal::query {
namespace {

bool json_equal(const json::Value& l, const json::Value& r) { return json::equal_by_value(l, r); }

// -1, 0 or 1 for two numbers (by exact value) or two texts; none for any
// other pair, and for numbers of which one is NaN (no ordering holds then).
std::optional<int> order(const json::Value& l, const json::Value& r) {
  if (l.is_number() && r.is_number()) {
    switch (json::compare_numbers_exact(l, r)) {
      case json::NumberOrder::Less: return -1;
      case json::NumberOrder::Equal: return 0;
      case json::NumberOrder::Greater: return 1;
      case json::NumberOrder::Unordered: return std::nullopt;
    }
    return std::nullopt;
  }
  if (l.is_string() && r.is_string()) {
    int c = std::string_view(l.as_string()).compare(r.as_string());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  return std::nullopt;
}

}  // namespace

bool compare_json_by_op(const json::Value& left, CmpOp op, const json::Value& right) {
  switch (op) {
    case CmpOp::Eq:
      return json_equal(left, right);
    case CmpOp::Neq:
      return !json_equal(left, right);
    case CmpOp::Lt: {
      auto o = order(left, right);
      return o && *o < 0;
    }
    case CmpOp::Gt: {
      auto o = order(left, right);
      return o && *o > 0;
    }
    case CmpOp::Lte: {
      auto o = order(left, right);
      return o && *o <= 0;
    }
    case CmpOp::Gte: {
      auto o = order(left, right);
      return o && *o >= 0;
    }
    case CmpOp::ILike:
      return left.is_string() && right.is_string() && like_match_ci(left.as_string(), right.as_string());
  }
  return false;
}

}  // namespace quendal::query
