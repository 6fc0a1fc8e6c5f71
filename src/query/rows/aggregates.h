// The SQL aggregates of plain queries. An `AggAccumulator` folds the
// member values of one aggregate over the rows of a group (or of the whole
// query) and `agg_finish` gives its value:
//
//   COUNT(*)       the number of rows fed
//   COUNT(f)       the rows whose member f is present and not null
//   COUNT(DISTINCT f) (function "COUNTD") the distinct compact JSON texts
//                  of f's present, non-null values
//   SUM, AVG       over the numbers only (SUM 0.0 and AVG null without one)
//   MIN, MAX       over numbers and texts: numbers by value, texts by byte
//                  order, every number below every text; a number result
//                  is a float, a text result a text; null without either
//
// Every other kind (booleans, null, arrays, objects) only counts as a row.
// Aggregate items arrive as "__AGG__" FN "__" field texts (FN alone means
// a count of rows); `AggSpec` is one such item read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/json_value.h"

namespace quendal::query {

struct AggAccumulator {
  std::string function;  // upper-cased
  std::string field;     // "*": the row itself
  uint64_t row_count = 0;
  uint64_t present_count = 0;  // present and not null
  uint64_t numeric_count = 0;
  double total = 0.0;
  bool has_number = false;
  double min_number = 0.0;
  double max_number = 0.0;
  bool has_text = false;
  std::string min_text;
  std::string max_text;
  // Only for "COUNTD": the key texts (common/json_key.h) of the values
  // fed, so numbers of equal value count once.
  std::optional<std::unordered_set<std::string>> distinct_texts;
};

// One aggregate item: function (as written), field ("*" when none) and the
// item's output column name.
struct AggSpec {
  std::string function;
  std::string field;
  std::string output_name;
};

// The aggregate of a select item (behind one alias level), or none.
std::optional<AggSpec> agg_spec_of(std::string_view item);
// The (function, field) of an "__AGG__" text itself, field "*" when none.
AggSpec agg_spec_of_text(std::string_view agg_text);

AggAccumulator agg_init(std::string_view function, std::string_view field);
bool is_count_of_rows(const AggAccumulator& acc);

// Feeds one row given as its payload: the member named by the field.
void agg_update(AggAccumulator& acc, const json::Value& payload);
// Feeds one row given as the member's value (nullptr: absent).
void agg_feed(AggAccumulator& acc, const json::Value* member);
// Feeds a value that is known to be a number, without counting a row (the
// index-backed ways count their rows themselves).
void agg_feed_number(AggAccumulator& acc, double value);
void agg_feed_text(AggAccumulator& acc, std::string_view text);

json::Value agg_finish(const AggAccumulator& acc);

}  // namespace quendal::query
