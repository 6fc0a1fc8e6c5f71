// GROUP BY rows. The general way runs the pipeline (without its OFFSET and
// LIMIT), reads each node's payload, groups by the compact JSON texts of
// the group fields and feeds one accumulator per aggregate item of each
// group; then HAVING drops groups, the rows are sorted, de-duplicated
// (DISTINCT), offset and limited, in that order.
//
// HAVING sees a row holding every aggregate item under its output name,
// the group fields (which replace an aggregate of the same name) and,
// under their "__AGG__" texts, the aggregates that a HAVING condition
// names, whether or not the select list has them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "query/rows/hit_record.h"
#include "query/plan/step.h"

namespace quendal {
class StoreView;
}

namespace quendal::query {

// The parts of a plan that act on rows rather than on the node list.
struct RowSteps {
  const std::vector<std::string>* items = nullptr;  // first Select, if any
  const Step::GroupBy* group_by = nullptr;          // first GroupBy
  std::vector<const std::vector<Step>*> having;     // every Having, in order
  const Step::Sort* sort = nullptr;                 // first Sort
  bool distinct = false;
};

RowSteps row_steps_of(const std::vector<Step>& plan);

// The "__AGG__" texts that the HAVING conditions name, each once, in order
// of first appearance (also inside NOT and OR).
std::vector<std::string> having_aggregate_texts(const std::vector<const std::vector<Step>*>& having);

// Whether every HAVING condition holds for the row.
bool having_holds(const std::vector<const std::vector<Step>*>& having, const json::Value& row);

// The rows of the general grouping way over the pipeline's node ids.
// `TEST_parse_payloads` reads every node by its own lookup and parses its
// members into one object, the way the member bytes stand in for.
HitRecords group_rows(const StoreView& db, std::span<const uint64_t> ids, const RowSteps& steps,
                      bool TEST_parse_payloads = false);

// The one row of a query with aggregate items and no GROUP BY: every
// aggregate item gets its column (also over no node: COUNT 0, SUM 0.0,
// AVG, MIN and MAX null); another item takes its value from the first node
// that gives one. HAVING, when present, may drop the row.
// `TEST_parse_payloads` as for group_rows.
HitRecords aggregate_row(const StoreView& db, std::span<const uint64_t> ids, const RowSteps& steps,
                         bool TEST_parse_payloads = false);

// Applies the Skip and Take steps, in their order, to the rows.
void slice_rows(HitRecords& rows, std::span<const Step> slices);

}  // namespace quendal::query
