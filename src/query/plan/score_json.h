// JSON forms of score expressions, vector metrics, comparison operators and
// CASE items. Score expressions and metrics travel inside the JSON form of
// step lists (and so inside the log); a `PlainCase` travels from the query
// parser to the runner as the text of a select item. The writers emit
// compact text with record members in declaration order; the readers accept
// the object and the array forms of records and refuse everything else with
// the reader's exact messages.
#pragma once

#include <string>
#include <string_view>

#include "common/json_reader.h"
#include "query/plan/case_cond.h"
#include "query/plan/score_expr.h"
#include "query/plan/vector_metric.h"

namespace quendal::query {

void serialize_score_expr(const ScoreExpr& expr, std::string& out);
Result<ScoreExpr> deserialize_score_expr(json::Reader& r);
// The same, filling `out` in place (the step reader's form).
Status read_score_expr_into(json::Reader& r, ScoreExpr& out);

void serialize_vector_metric(VectorMetric metric, std::string& out);
Result<VectorMetric> deserialize_vector_metric(json::Reader& r);

void serialize_cmp_op(CmpOp op, std::string& out);
Result<CmpOp> deserialize_cmp_op(json::Reader& r);

// {"var":...,"field":...,"op":...,"val":...}, members in that order; the
// value by the JSON value writer (object keys sorted).
void serialize_case_cond(const CaseCond& cond, std::string& out);
Result<CaseCond> deserialize_case_cond(json::Reader& r);

// {"branches":[[cond,value],...],"else_val":value}.
void serialize_plain_case(const PlainCase& plain_case, std::string& out);
Result<PlainCase> deserialize_plain_case(json::Reader& r);
// A whole `PlainCase` text: only white space may follow the object.
Result<PlainCase> parse_plain_case(std::string_view text);

}  // namespace quendal::query
