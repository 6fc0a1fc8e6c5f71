// Select items for one node: the value of an item text over the node's
// payload, the value of a field or JSON path, and the column names of
// items. The item texts are those of select_item_text.h.
//
// An item's value is optional: no value means the column is left out of
// the row, which is different from JSON null (a value). Nothing here fails.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"

namespace quendal::query {

// The value of a select item for one payload: aliases are removed, then
// the text is read by its prefix (aggregate: no value; CASE; JSON path;
// centroid: no value in this build; GeoJSON text; scalar function); any
// other text is a top-level member name.
std::optional<json::Value> eval_projection_item(std::string_view item, const json::Value& payload);

// A field name or JSON path: "__JP_TEXT__" paths give the reached value as
// a text (a string as itself, anything else as its compact JSON),
// "__JP_OBJ__" paths the value itself; any other text is a top-level
// member name. No value when a step is missing or meets a non-object.
std::optional<json::Value> resolve_field_value(std::string_view field, const json::Value& payload);

// The arguments of a function item, each resolved once: a literal piece is
// its text; any other piece is a field name, giving the member's value, or
// null when the payload lacks it. A literal is never looked up.
std::vector<json::Value> resolve_func_args(std::span<const std::string_view> pieces, const json::Object& payload);

// The output column name of an item: an alias, the lower-cased aggregate
// name ("count" for COUNTD), the last path segment, "case", the GeoJSON
// member, or the text itself (a function item with its literals written
// plainly).
std::string projection_output_name(std::string_view item);

// The aggregate item inside an item text (one alias level removed), or none.
std::optional<std::string_view> agg_item_text(std::string_view item);

// The output name of the first item that is not an aggregate.
std::optional<std::string> first_plain_item_name(std::span<const std::string> items);

// Puts one column into a row being assembled. Of two items with the same
// output name the later one wins, as in a JSON object; every row maker uses
// this so that all ways of answering a query agree.
void put_column(json::Object& row, std::string name, json::Value value);

}  // namespace quendal::query
