// The condition parser: WHERE and HAVING of a plain SELECT, and WHERE of
// DELETE and UPDATE. Three levels: alternatives joined by OR, AND groups,
// and primaries (NOT, a parenthesised condition, or a name followed by what
// it takes: a comparison, an aggregate or time-part comparison, BM25,
// SEARCH, VECTOR_NEAR or a spatial predicate).
//
// The result is a list of Cond meaning the conjunction of its members; a
// top-level OR gives a list of one Or.
#pragma once

#include <string>
#include <vector>

#include "sql/cond.h"
#include "sql/parser.h"

namespace quendal::sql {

// AND groups separated by OR: one group gives its list, several give a list
// of one Or holding them in reading order.
ParseResult<std::vector<Cond>> parse_or_condition(Parser& p);

// Primaries separated by AND; at least one.
ParseResult<std::vector<Cond>> parse_and_condition(Parser& p);

// One primary; never a Bm25Func.
ParseResult<Cond> parse_condition_primary(Parser& p);

// The operator and operands after a field reference (pseudo-field texts
// included).
ParseResult<Cond> parse_comparison(Parser& p, std::string field);

// VECTOR_NEAR(field, vector, k), with the cursor on "(".
ParseResult<Cond> parse_vector_near(Parser& p);

// BM25(field, 'query'), with the cursor on "("; gives a Bm25Func.
ParseResult<Cond> parse_bm25_call(Parser& p);

// The largest IN list and VECTOR_NEAR k accepted.
inline constexpr size_t kMaxInList = 1000000;
inline constexpr uint64_t kMaxVectorNearK = 1000000;

}  // namespace quendal::sql
