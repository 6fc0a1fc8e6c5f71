// The small readers every SQL parser shares: names, numbers, counts,
// strings, literal values, number lists and vectors, collection names and
// JSON paths, with the $n parameters they accept in place of a literal, and
// the checked conversions from a parsed double to the narrower types the
// plans hold. Each reader consumes what it accepts and returns the value or
// the first ParseError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "sql/parser.h"

namespace quendal::sql {

// A name: an identifier's or a quoted string's text, or a keyword's
// lower-case text (so a field called count stays reachable). Consumes one
// token.
ParseResult<std::string> parse_identifier(Parser& p);

// An edge type: an identifier's or a quoted string's text, or a keyword's
// word as written, since `link` stores any text as a type and types keep
// their case (`[:IN]` is the type "IN", `[:in]` the type "in"). A keyword
// token made without its word (tests build such lists) reads as
// `parse_identifier` reads it. Consumes one token.
ParseResult<std::string> parse_edge_type(Parser& p);

// A quoted string, or $n bound to a JSON string.
ParseResult<std::string> parse_string_literal(Parser& p);

// A number, or $n bound to a JSON number, as a 64-bit float.
ParseResult<double> parse_number(Parser& p);
// The same number as a JSON value: a literal is a double, a parameter
// keeps its kind, so an integer bound keeps its exact value.
ParseResult<json::Value> parse_number_value(Parser& p);

// `parse_number` that must be finite and not negative (-0 counts as 0),
// truncated toward zero and capped at 2^64 - 1 (LIMIT, OFFSET, k).
ParseResult<uint64_t> parse_non_negative_integer(Parser& p);

// One literal as a JSON value: NULL, TRUE, FALSE, a string, a number (a
// float), NOW(), ST_GeomFromGeoJSON('...'), a bracketed list of numbers
// (held in single precision), or $n (a copy of its value).
ParseResult<json::Value> parse_literal_value(Parser& p);

// "[" numbers "]": commas optional anywhere, "-" before a number negates it.
ParseResult<std::vector<float>> parse_number_array(Parser& p);

// One element of an array bound to $n where a list of numbers is wanted.
ParseResult<float> param_number_element(uint64_t n, const json::Value& element);

// A query vector: $n bound to an array of numbers, or `parse_number_array`.
ParseResult<std::vector<float>> parse_vector_literal(Parser& p);

// The error for a GeoJSON literal whose text is not JSON.
ParseError geojson_json_error(const std::string& reader_message);

// ALL (none), a collection name, or public.name in any case of "public".
ParseResult<std::optional<std::string>> parse_collection_or_all(Parser& p);

// One key after -> or ->>: an identifier's or string's text, a keyword's
// lower-case text; any other token gives "" and stays current.
std::string read_path_segment(Parser& p);

// `name`, or when -> or ->> follows, the path text "__JP_OBJ__" (only ->)
// or "__JP_TEXT__" (ended by ->>) + name and the keys joined by "__".
std::string parse_json_path(Parser& p, std::string name);

// The text with a-z turned into A-Z, every other byte unchanged.
std::string ascii_uppercase_copy(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// Checked conversions of parsed numbers; none of them is undefined for any
// double. A count truncates and caps at 2^64 - 1 (the value is finite and
// not negative); the typo distance saturates to 0..2^32 - 1 with NaN as 0;
// a 32-bit float is the nearest one, or +-infinity beyond its range.
uint64_t saturating_count(double value);
uint32_t saturating_u32(double value);
float to_f32(double value);

// The current time in milliseconds since the Unix epoch (NOW()).
int64_t now_unix_millis();

}  // namespace quendal::sql
