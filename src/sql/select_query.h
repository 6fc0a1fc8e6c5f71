// A parsed SELECT query, ready for the runner. The plain form, a SELECT
// over one collection or over ALL, is lowered at once into its step plan;
// the graph forms (FROM MATCH, their UNIONs, shortest paths, several FROM
// sources) carry their records, which the graph runners answer.
#pragma once

#include <variant>
#include <vector>

#include "query/match_query.h"
#include "query/step.h"

namespace quendal::sql {

// SELECT over one collection or ALL: source, filters, then at most one each
// of GroupBy, Having, Distinct, a sort step, Skip, Take, ScoreProject and
// Select, in that order.
struct PipelineQuery {
  std::vector<query::Step> plan;
};

// FROM MATCH queries joined by UNION, in the order of the text.
struct MatchUnionQuery {
  std::vector<query::MatchQuery> arms;
};

using SelectQuery = std::variant<PipelineQuery, query::MatchQuery, MatchUnionQuery,
                                 query::ShortestPathQuery, query::MultiSourceQuery>;

}  // namespace quendal::sql
