// Aggregate accumulators: one fixed-size record per aggregate (COUNT
// DISTINCT alone keeps a set), fed one row at a time.
#include "query/rows/aggregates.h"

#include <cmath>

#include "common/json_key.h"
#include "query/exec/select_item_eval.h"
#include "query/plan/select_item_text.h"
#include "common/unicode.h"

namespace quendal::query {

namespace {

json::Value finite_or_null(double d) { return std::isfinite(d) ? json::Value(d) : json::Value(); }

}  // namespace

AggSpec agg_spec_of_text(std::string_view agg_text) {
  auto [fn, field] = split_aggregate(agg_text.substr(kAggregatePrefix.size()));
  return AggSpec{std::string(fn), field.empty() ? std::string("*") : std::string(field), std::string()};
}

std::optional<AggSpec> agg_spec_of(std::string_view item) {
  std::optional<std::string_view> text = agg_item_text(item);
  if (!text) return std::nullopt;
  AggSpec agg = agg_spec_of_text(*text);
  agg.output_name = projection_output_name(item);
  return agg;
}

AggAccumulator agg_init(std::string_view function, std::string_view field) {
  AggAccumulator acc;
  acc.function = unicode::to_upper(function);
  acc.field = std::string(field);
  if (acc.function == "COUNTD") acc.distinct_texts.emplace();
  return acc;
}

bool is_count_of_rows(const AggAccumulator& acc) { return acc.function == "COUNT" && acc.field == "*"; }

void agg_update(AggAccumulator& acc, const json::Value& payload) {
  if (acc.field == "*") {
    ++acc.row_count;
    return;
  }
  agg_feed(acc, payload.find(acc.field));
}

// MIN and MAX keep doubles: rounding to the nearest double never reverses
// an order, so the least and greatest doubles are those of the least and
// greatest members, and the result is the member's nearest double.
void agg_feed_number(AggAccumulator& acc, double value) {
  ++acc.numeric_count;
  acc.total += value;
  if (!acc.has_number) {
    acc.min_number = acc.max_number = value;
    acc.has_number = true;
  } else {
    if (value < acc.min_number) acc.min_number = value;
    if (value > acc.max_number) acc.max_number = value;
  }
}

void agg_feed_text(AggAccumulator& acc, std::string_view text) {
  if (!acc.has_text) {
    acc.min_text = acc.max_text = std::string(text);
    acc.has_text = true;
    return;
  }
  // std::string compares as unsigned bytes, which is code-point order for
  // UTF-8.
  if (text < std::string_view(acc.min_text)) acc.min_text = std::string(text);
  if (text > std::string_view(acc.max_text)) acc.max_text = std::string(text);
}

void agg_feed(AggAccumulator& acc, const json::Value* member) {
  ++acc.row_count;
  if (acc.field == "*" || member == nullptr || member->is_null()) return;
  ++acc.present_count;
  if (acc.distinct_texts) {
    acc.distinct_texts->insert(json::key_text(*member));
    return;
  }
  if (member->is_number()) {
    agg_feed_number(acc, *member->as_f64());
  } else if (member->is_string()) {
    agg_feed_text(acc, member->as_string());
  }
}

json::Value agg_finish(const AggAccumulator& acc) {
  const std::string& fn = acc.function;
  if (fn == "SUM") return finite_or_null(acc.total);
  if (fn == "AVG") {
    if (acc.numeric_count == 0) return json::Value();
    return finite_or_null(acc.total / static_cast<double>(acc.numeric_count));
  }
  if (fn == "MIN") {
    if (acc.has_number) return finite_or_null(acc.min_number);
    if (acc.has_text) return json::Value(acc.min_text);
    return json::Value();
  }
  if (fn == "MAX") {
    if (acc.has_text) return json::Value(acc.max_text);
    if (acc.has_number) return finite_or_null(acc.max_number);
    return json::Value();
  }
  if (fn == "COUNT") return json::Value(acc.field == "*" ? acc.row_count : acc.present_count);
  if (fn == "COUNTD") return json::Value(uint64_t{acc.distinct_texts ? acc.distinct_texts->size() : 0});
  return json::Value();
}

}  // namespace quendal::query
