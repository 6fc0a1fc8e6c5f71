// EXPLAIN rows. A plan of steps becomes one row per step, in plan order:
// a JSON object with the operator name ("step"), a description of the
// step's arguments ("detail"), its position ("seq") and, for the equality
// and range filters over an indexed field of the plan's collection,
// "index": "btree", and for a LIKE over a field with a trigram index,
// "index": "gin" or "gist". The other query forms (MATCH, UNION of MATCH, shortest
// path, several FROM sources) give one summary row each, and EXPLAIN
// ANALYZE appends a row with the result count and the elapsed time.
//
// Rows are JSON values, so their text lists the members sorted ("detail",
// "index", "seq", "step"). What the rows need to know about the database
// comes through `ExplainCatalog`, a read-only view that the database
// provides and tests can fill by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "query/plan/step.h"

namespace quendal::query {

class ExplainCatalog {
 public:
  virtual ~ExplainCatalog() = default;
  // The number of members of a collection; 0 for an unknown collection.
  virtual uint64_t collection_size(uint64_t collection_hash) const = 0;
  // Whether the in-memory ordered indexes hold (collection, field).
  virtual bool has_btree_index(uint64_t collection_hash, std::string_view field) const = 0;
  // Whether the loaded field-index files hold (collection, field).
  virtual bool has_field_index_file(uint64_t collection_hash, std::string_view field) const = 0;
  // The trigram index ("gin" or "gist") a LIKE on the field narrows its
  // rows with; none without one.
  virtual std::optional<std::string_view> trigram_index(std::string_view) const { return std::nullopt; }
};

// True when either the in-memory ordered indexes or the loaded field-index
// files hold (collection, field).
bool has_field_index(const ExplainCatalog& catalog, uint64_t collection_hash,
                     std::string_view field);

// One row per step of a plan.
std::vector<json::Value> explain_steps(const std::vector<Step>& plan, const ExplainCatalog& catalog);

// The single rows of the other query forms.
json::Value explain_match_row(size_t hops, size_t returns, size_t group_by);
json::Value explain_match_union_row(size_t arms);
json::Value explain_shortest_path_row();
json::Value explain_multi_from_row();

// The row EXPLAIN ANALYZE appends: the number of result rows and the
// elapsed milliseconds with exactly three decimals (a negative time counts
// as zero).
json::Value explain_analyze_row(uint64_t rows, double elapsed_ms);

// A 64-bit float as the detail texts show it: the shortest digits that read
// back to the same value, never with an exponent, without a fraction when
// integral (3, 0.5, -0, NaN, inf, -inf).
std::string explain_number(double d);
// A JSON number the same way: an integer by its exact digits.
std::string explain_number(const json::Value& number);

}  // namespace quendal::query
