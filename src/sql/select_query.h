// A parsed SELECT query, ready for the runner. The plain form, a SELECT
// over one collection or over ALL, is lowered at once into its step plan;
// the graph forms (FROM MATCH, their UNIONs, shortest paths, several FROM
// sources) join this variant as their parsers arrive.
#pragma once

#include <variant>
#include <vector>

#include "query/step.h"

namespace quendal::sql {

// SELECT over one collection or ALL: source, filters, then at most one each
// of GroupBy, Having, Distinct, a sort step, Skip, Take, ScoreProject and
// Select, in that order.
struct PipelineQuery {
  std::vector<query::Step> plan;
};

using SelectQuery = std::variant<PipelineQuery>;

}  // namespace quendal::sql
