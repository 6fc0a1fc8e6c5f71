// A parsed SELECT query, ready for the runner. The plain form, a SELECT
// over one collection or over ALL, is lowered at once into its step plan;
// the graph forms (FROM MATCH, their UNIONs, shortest paths, several FROM
// sources) carry their records, which the graph runners answer.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "query/plan/match_query.h"
#include "query/plan/step.h"

namespace quendal::sql {

// SELECT over one collection or ALL: source, filters, then at most one each
// of GroupBy, Having, Distinct, a sort step, Skip, Take, ScoreProject and
// Select, in that order.
struct PipelineQuery {
  std::vector<query::Step> plan;
  // Set when the plan's first step is the `One` that a `_key = K`
  // condition on collection C became: the node at slug C/K. That node is
  // the answer only when it is a member of C and no member of C has a slug
  // other than C/its `_key`; the planner checks both against the database
  // and otherwise runs the condition as a filter over C.
  struct KeyLookup {
    std::string collection;
    std::string key;
  };
  std::optional<KeyLookup> key_lookup;
};

// FROM MATCH queries joined by UNION, in the order of the text.
struct MatchUnionQuery {
  std::vector<query::MatchQuery> arms;
};

using SelectQuery = std::variant<PipelineQuery, query::MatchQuery, MatchUnionQuery,
                                 query::ShortestPathQuery, query::MultiSourceQuery>;

}  // namespace quendal::sql
