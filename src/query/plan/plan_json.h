// The JSON form of steps and step lists. It is part of the log's file
// format (the WHERE plan of an UPDATE is stored as this text), so the kind
// names, each kind's shape, the member and element orders and the number
// forms never change.
//
// The form is externally tagged: a kind without fields is its bare name
// ("All"); any other kind is a one-member object whose key is the name and
// whose value is the field (newtype), an array of the fields (tuple) or an
// object of named fields in declaration order (struct). Floats always carry
// a decimal point or an exponent, which is what tells them from integers on
// reading; non-finite floats are written as null and refused on reading.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"
#include "query/plan/step.h"

namespace quendal::query {

// Appends the compact JSON of a step, or of a list of steps.
void serialize_step(const Step& step, std::string& out);
void serialize_step_list(const std::vector<Step>& steps, std::string& out);
std::string step_list_json(const std::vector<Step>& steps);

// Reads one step at the reader's position.
Result<Step> deserialize_step(json::Reader& r);
// An array of steps (sub-plans, `Having`, a whole plan).
Result<std::vector<Step>> deserialize_step_list_slice(json::Reader& r);
// The array of step arrays of `WhereOr`.
Result<std::vector<std::vector<Step>>> deserialize_step_lists_slice(json::Reader& r);
// The value array of `WhereIn` and `ArrayContains`.
Result<std::vector<json::Value>> deserialize_where_in_values(json::Reader& r);

// A whole plan text, as the log replay reads it: one step array with the
// full nesting budget, followed by nothing but white space.
Result<std::vector<Step>> parse_step_list(std::string_view text);

}  // namespace quendal::query
