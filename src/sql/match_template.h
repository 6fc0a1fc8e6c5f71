// A prepared MATCH query parsed once, its parameters bound at each run.
//
// A prepared statement is run many times with new parameters, and for a
// small graph question from a key the parse costs as much as the walk.
// The parser binds $n while it reads, so its record cannot simply be kept
// and reused; but when every $n is a string copied into a predicate value
// (a WHERE comparison or a pattern map entry, one of which may be the
// `_key` equality that picks a labelled start), the record differs from
// one run to the next only in those values and in the start's hash. The
// template is the record parsed once with a distinct marker string per
// parameter, and where each marker landed; a run copies the record and
// writes its own strings there.
//
// Why this gives the parse's own answer: the parser looks only at the type
// of a value it copies into a predicate (a string `_key` picks the start),
// so every list of strings parses along the same path as the markers did.
// The template is refused unless each read of a parameter is such a copy
// and each one is found exactly once in the record; a run whose values are
// not all strings, or are too few, gets no record and is parsed as a text,
// which gives its answer or error as before.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/json_value.h"
#include "query/plan/match_query.h"
#include "sql/token.h"

namespace quendal::sql {

class MatchTemplate {
 public:
  // The template of a query's tokens, or none when the query is not one
  // MATCH query without WITH stages whose parameters only fill predicate
  // values. Requires: `tokens` ends in Eof.
  static std::optional<MatchTemplate> make(std::span<const Token> tokens);

  // True when `params` fit the template: every value it reads is there
  // and is a string. Otherwise the caller parses.
  bool fits(std::span<const json::Value> params) const;

  // The record that parsing the tokens with `params` gives, or none when
  // they do not fit.
  std::optional<query::MatchQuery> bind(std::span<const json::Value> params) const;

  // Makes `q` that record in place, writing only what the parameters
  // reach. Requires: `params` fit, and `q` is `record()` or was made so by
  // an earlier call.
  void bind_into(std::span<const json::Value> params, query::MatchQuery& q) const;

  // The record parsed with the marker strings.
  const query::MatchQuery& record() const { return query_; }

 private:
  // The predicate `pred` of `where_preds` holds the value of $n.
  struct Slot {
    size_t pred = 0;
    uint64_t n = 0;
  };

  query::MatchQuery query_;
  std::vector<Slot> slots_;
  uint64_t key_param_ = 0;  // the $n of the start's `_key`; 0 for none
  uint64_t needed_ = 0;     // the highest $n read
};

}  // namespace quendal::sql
