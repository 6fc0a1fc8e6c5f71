// The comparison of a CASE branch or MATCH predicate: a value taken from
// the data (left; null when the member is absent) against the condition's
// literal (right). Equality is JSON equality with numbers by their exact
// value at any depth (json::equal_by_value); the ordering operators only
// hold between two numbers (by exact value) or two texts.
#pragma once

#include "common/json_value.h"
#include "query/plan/case_cond.h"

namespace quendal::query {

bool compare_json_by_op(const json::Value& left, CmpOp op, const json::Value& right);

}  // namespace quendal::query
