// SELECT ... FROM a, b, ...: queries over several comma-separated sources
// (collections, MATCH patterns, shortest paths). Each source gives rows of
// variable bindings; the query's rows are the combinations of one row of
// each source, first source outermost, filtered by the WHERE conditions,
// projected through the select items and finished by ORDER BY and LIMIT.
//
// The combinations are never all built. Each condition is applied first to
// the rows of the last source that binds its variable (a combined row holds
// that source's value), and a condition whose variable no source binds
// empties the result. When the remaining rows would still combine into
// more than 4,000,000 rows the query fails; otherwise the rows are combined
// one at a time, and without ORDER BY the combining stops once LIMIT rows
// are made. A query with an aggregate item folds every combined row into
// one group and gives one row.
#pragma once

#include "common/result.h"
#include "query/plan/match_query.h"
#include "query/rows/hit_record.h"

namespace quendal {
class StoreView;
}

namespace quendal::query {

inline constexpr uint64_t kCombinedRowBudget = 4000000;

// Error texts have no "invalid value: " prefix.
Result<HitRecords> run_multi_source_query(const StoreView& db, const MultiSourceQuery& q);

}  // namespace quendal::query
