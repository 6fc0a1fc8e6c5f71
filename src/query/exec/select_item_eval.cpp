// Evaluation and naming of select-item texts. Each reader uses only the
// prefix tests and the splits of select_item_text.h; function arguments are
// resolved here, once, so that the scalar functions see finished values.
#include "query/exec/select_item_eval.h"

#include "common/json_writer.h"
#include "query/plan/case_cond.h"
#include "query/exec/json_compare.h"
#include "query/plan/score_json.h"
#include "query/plan/select_item_text.h"
#include "scalar/scalar_fn.h"
#include "common/unicode.h"

namespace quendal::query {
namespace {

std::optional<json::Value> member_copy(const json::Value& payload, std::string_view name) {
  const json::Value* m = payload.find(name);
  if (m == nullptr) return std::nullopt;
  return *m;
}

// Walks a JSON path from the payload; nullptr when a step is missing or
// meets a non-object.
const json::Value* walk_path(std::string_view segments, const json::Value& payload) {
  const json::Value* at = &payload;
  for (std::string_view segment : split_pieces(segments)) {
    at = at->find(segment);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// A CASE item: the first branch whose condition holds on the payload's
// member (null when absent) gives the value, else the ELSE value. A text
// that does not read as a PlainCase gives null.
json::Value eval_case(std::string_view text, const json::Value& payload) {
  auto plain_case = parse_plain_case(text);
  if (!plain_case.ok()) return nullptr;
  static const json::Value kNull;
  for (const auto& [cond, result] : plain_case->branches) {
    const json::Value* member = payload.find(cond.field);
    if (compare_json_by_op(member != nullptr ? *member : kNull, cond.op, cond.val)) return result;
  }
  return std::move(plain_case->else_val);
}

std::optional<json::Value> eval_function(std::string_view rest, const json::Value& payload) {
  std::vector<std::string_view> pieces = split_pieces(rest);
  if (pieces.size() < 2 || !payload.is_object()) return std::nullopt;
  std::vector<json::Value> args =
      resolve_func_args(std::span<const std::string_view>(pieces).subspan(1), payload.as_object());
  return eval_scalar_fn(pieces[0], args);
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// A function item's text with each literal piece written as its plain text.
std::string plain_function_text(std::string_view text) {
  if (text.find(kLiteralMark) == std::string_view::npos) return std::string(text);
  std::string out(kFunctionPrefix);
  bool first = true;
  for (std::string_view piece : split_pieces(text.substr(kFunctionPrefix.size()))) {
    if (!first) out += kPieceSeparator;
    first = false;
    if (auto literal = decode_literal_piece(piece)) {
      out += *literal;
    } else {
      out += piece;
    }
  }
  return out;
}

}  // namespace

std::optional<json::Value> eval_projection_item(std::string_view item, const json::Value& payload) {
  std::string_view text = strip_aliases(item);
  if (has_prefix(text, kAggregatePrefix)) return std::nullopt;  // computed by the grouping code
  if (has_prefix(text, kCasePrefix)) return eval_case(text.substr(kCasePrefix.size()), payload);
  if (has_prefix(text, kJsonPathTextPrefix) || has_prefix(text, kJsonPathValuePrefix))
    return resolve_field_value(text, payload);
  if (has_prefix(text, kCentroidPrefix)) {
    // Centroids come with the spatial functions; until then the query
    // runner refuses such items before any row is made (capability check),
    // and no value is ever guessed.
    return std::nullopt;
  }
  if (has_prefix(text, kGeoJsonPrefix)) {
    const json::Value* m = payload.find(text.substr(kGeoJsonPrefix.size()));
    if (m == nullptr) return std::nullopt;
    return json::to_string(*m);
  }
  if (has_prefix(text, kFunctionPrefix)) return eval_function(text.substr(kFunctionPrefix.size()), payload);
  return member_copy(payload, text);
}

std::optional<json::Value> resolve_field_value(std::string_view field, const json::Value& payload) {
  if (has_prefix(field, kJsonPathTextPrefix)) {
    const json::Value* at = walk_path(field.substr(kJsonPathTextPrefix.size()), payload);
    if (at == nullptr) return std::nullopt;
    if (at->is_string()) return *at;
    return json::to_string(*at);
  }
  if (has_prefix(field, kJsonPathValuePrefix)) {
    const json::Value* at = walk_path(field.substr(kJsonPathValuePrefix.size()), payload);
    if (at == nullptr) return std::nullopt;
    return *at;
  }
  return member_copy(payload, field);
}

std::vector<json::Value> resolve_func_args(std::span<const std::string_view> pieces, const json::Object& payload) {
  std::vector<json::Value> args;
  args.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    if (auto literal = decode_literal_piece(piece)) {
      args.emplace_back(std::move(*literal));
      continue;
    }
    auto m = payload.find(piece);
    args.push_back(m != payload.end() ? m->second : json::Value());
  }
  return args;
}

std::string projection_output_name(std::string_view item) {
  if (has_prefix(item, kAliasPrefix)) {
    std::string_view rest = item.substr(kAliasPrefix.size());
    return std::string(rest.substr(0, rest.find(kAliasEnd)));
  }
  if (has_prefix(item, kAggregatePrefix)) {
    std::string_view fn = split_aggregate(item.substr(kAggregatePrefix.size())).first;
    if (equals_ascii_ci(fn, "COUNTD")) return "count";
    return unicode::to_lower(fn);
  }
  if (has_prefix(item, kJsonPathTextPrefix) || has_prefix(item, kJsonPathValuePrefix))
    return std::string(split_pieces(item).back());
  if (has_prefix(item, kCasePrefix)) return "case";
  if (has_prefix(item, kGeoJsonPrefix)) return std::string(item.substr(kGeoJsonPrefix.size()));
  if (has_prefix(item, kFunctionPrefix)) return plain_function_text(item);
  return std::string(item);
}

std::optional<std::string_view> agg_item_text(std::string_view item) {
  std::string_view text = item;
  if (has_prefix(item, kAliasPrefix)) {
    auto split = split_alias(item);
    if (!split) return std::nullopt;
    text = split->second;
  }
  if (has_prefix(text, kAggregatePrefix)) return text;
  return std::nullopt;
}

std::optional<std::string> first_plain_item_name(std::span<const std::string> items) {
  for (const std::string& item : items)
    if (!agg_item_text(item)) return projection_output_name(item);
  return std::nullopt;
}

void put_column(json::Object& row, std::string name, json::Value value) {
  row.insert_or_assign(std::move(name), std::move(value));
}

}  // namespace quendal::query
