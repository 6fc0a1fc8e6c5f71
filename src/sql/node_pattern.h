// One node pattern in parentheses, as MATCH patterns and the MATCH ...
// INSERT statement write it: (name:label {key: value, ...}). Every part
// may be missing: () is the empty pattern, (:people) has a label only,
// ($1) takes its name from a string parameter and nothing else.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "sql/parser.h"

namespace quendal::sql {

struct NodePattern {
  // (key, literal value) in written order; a repeated key is kept.
  std::vector<std::pair<std::string, json::Value>> properties;
  // Whatever stood first: an identifier, a quoted string, or the text of
  // a string parameter.
  std::optional<std::string> variable;
  std::optional<std::string> label;
};

// Reads "(" ... ")" with the cursor on "(". A keyword in the first place
// is no name; after ":" it gives its lower-case word. A map cut off by the
// end of the input fails with UnexpectedEof "}", a key without ":" with
// ":" expected.
ParseResult<NodePattern> parse_property_map(Parser& p);

}  // namespace quendal::sql
