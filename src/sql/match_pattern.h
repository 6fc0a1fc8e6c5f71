// The pattern sub-grammar of graph queries: one node pattern in
// parentheses, the hop chain that follows the first node, and the brace
// quantifier of a hop. A hop chain becomes a list of `PatternHop` and the
// equality predicates made from the property maps of its targets and
// edges; the callers (the MATCH parser, WITH stages, pattern sources, the
// MATCH ... INSERT statement) decide what a first node means.
//
// Nothing inside a hop's brackets is skipped: after the variable, the
// type, the quantifier and the property map the bracket must close.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "query/plan/match_query.h"
#include "sql/parser.h"

namespace quendal::sql {

// One node pattern: (), (v), (v:Label), (:Label), ('slug'), ($n bound to a
// string), each optionally followed by a property map {key: literal, ...}.
struct NodePattern {
  std::vector<std::pair<std::string, json::Value>> properties;  // written order
  std::optional<std::string> variable;
  std::optional<std::string> label;
};

ParseResult<NodePattern> parse_property_map(Parser& p);

struct HopChain {
  std::vector<query::PatternHop> hops;
  std::vector<query::MatchWhere> predicates;  // target maps, then edge maps, hop by hop
};

// Hops while the current token is - or <-; an empty chain is valid.
ParseResult<HopChain> parse_edge_pattern(Parser& p);

// {m}, {m,n}, {m,}, {,n}, {,}, {} after a closed edge: (min, max).
ParseResult<std::pair<uint32_t, uint32_t>> parse_hop_range(Parser& p);

// The bounds after a consumed *: none (1..1), n (n..n), m..n, or ..n
// (1..n), checked.
ParseResult<std::pair<uint32_t, uint32_t>> parse_star_range(Parser& p);

// The bounds of a quantifier must be at most 100000, min no more than max.
ParseStatus check_hop_range(uint32_t min_hops, uint32_t max_hops);

// One Eq predicate per map entry, on `var`.
void append_map_predicates(std::vector<query::MatchWhere>& out, const std::string& var,
                           std::vector<std::pair<std::string, json::Value>> properties);

}  // namespace quendal::sql
