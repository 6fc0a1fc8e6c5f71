// The texts that carry select items from the parser to the runners. A
// plain SELECT does not hand over expression trees: each item is one UTF-8
// text, either a top-level member name or one of these encoded forms:
//
//   alias      "__AS__" alias 0x01 inner-text
//   aggregate  "__AGG__" FN "__" field          (split at the first "__")
//   function   "__FUNC__" NAME ("__" argument)+ (split at every "__")
//   CASE       "__CASE__" compact JSON of a PlainCase
//   centroid   "__ST_Centroid__" field
//   GeoJSON    "__ST_AsGeoJSON__" field
//   JSON path  "__JP_OBJ__" / "__JP_TEXT__" segment ("__" segment)*
//
// A function argument is a field name, or a literal: the byte 0x02 and the
// literal's text with "%", "_", 0x01 and 0x02 written as "%25", "%5F",
// "%01" and "%02". A literal piece therefore holds no "_" (it can neither
// be split nor read as a field name) and no alias byte. Field names, path
// segments and aliases cannot contain "__"; aliases cannot contain 0x01.
//
// Each form has one writer and one reader here; prefixes are matched as
// exact leading bytes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quendal::query {

inline constexpr std::string_view kAliasPrefix = "__AS__";
inline constexpr std::string_view kAggregatePrefix = "__AGG__";
inline constexpr std::string_view kFunctionPrefix = "__FUNC__";
inline constexpr std::string_view kCasePrefix = "__CASE__";
inline constexpr std::string_view kCentroidPrefix = "__ST_Centroid__";
inline constexpr std::string_view kGeoJsonPrefix = "__ST_AsGeoJSON__";
inline constexpr std::string_view kJsonPathTextPrefix = "__JP_TEXT__";
inline constexpr std::string_view kJsonPathValuePrefix = "__JP_OBJ__";
inline constexpr std::string_view kPieceSeparator = "__";
inline constexpr char kAliasEnd = '\x01';
inline constexpr char kLiteralMark = '\x02';

// Writers.
std::string alias_item(std::string_view alias, std::string_view inner);
std::string aggregate_item(std::string_view fn, std::string_view field);
// `args` are pieces as they go into the text: field names, or literals
// made by `encode_literal_piece`.
std::string function_item(std::string_view name, std::span<const std::string> args);
std::string case_item(std::string_view plain_case_json);
std::string centroid_item(std::string_view field);
std::string geojson_item(std::string_view field);
std::string json_path_item(std::span<const std::string> segments, bool as_text);
// A literal function argument, marked and escaped.
std::string encode_literal_piece(std::string_view text);

// Readers.
bool has_prefix(std::string_view text, std::string_view prefix);
// The pieces of a text split at every "__", left to right without overlap;
// empty pieces are kept, a trailing one too.
std::vector<std::string_view> split_pieces(std::string_view text);
// A literal piece's text, or none for a piece that is a field name.
std::optional<std::string> decode_literal_piece(std::string_view piece);
// The rest of an aggregate item after its prefix, split at the first "__":
// (FN, field); without a separator the field is empty.
std::pair<std::string_view, std::string_view> split_aggregate(std::string_view rest);
// One alias level: (alias, inner text), or none when the text has no
// "__AS__" prefix or no 0x01 after it.
std::optional<std::pair<std::string_view, std::string_view>> split_alias(std::string_view text);
// The text with every alias level removed.
std::string_view strip_aliases(std::string_view text);

}  // namespace quendal::query
