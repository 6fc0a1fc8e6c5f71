// One item of a plain SELECT list. Computed items travel to the runner as
// one text each: a field name, a JSON path, or an encoded form
// ("__AGG__", "__FUNC__", "__CASE__", "__ST_Centroid__", "__ST_AsGeoJSON__",
// "__JP_OBJ__", "__JP_TEXT__", optionally wrapped in "__AS__" + alias +
// 0x01). Score expressions stay trees and become score projections.
#pragma once

#include <string>
#include <variant>

#include "query/plan/case_cond.h"
#include "query/plan/score_expr.h"
#include "sql/parser.h"

namespace quendal::sql {

namespace select_item {

// A projection carried as its encoded text.
struct Plain {
  std::string text;
};
// BM25(field, 'query') written without AS; the front end names it.
struct Bm25Bare {
  std::string field;
  std::string query;
};
// A score expression with its AS alias.
struct Scored {
  std::string alias;
  query::ScoreExpr expr;
};

}  // namespace select_item

using SelectItem = std::variant<select_item::Plain, select_item::Bm25Bare, select_item::Scored>;

// Reads one item; the cursor ends on the first token after it (never on
// the comma, which the caller consumes).
ParseResult<SelectItem> parse_select_item(Parser& p);

// = != <> < > <= >= or ILIKE as a CmpOp (the operator of CASE conditions);
// consumes the token only when it is one of them.
ParseResult<query::CmpOp> parse_cmp_op(Parser& p);

// The largest SUBSTRING length accepted.
inline constexpr double kMaxSubstringLength = 1e8;

}  // namespace quendal::sql
