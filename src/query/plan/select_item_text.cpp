// Writers and readers of the select-item texts.
#include "query/plan/select_item_text.h"

namespace quendal::query {
namespace {

// The separator is written only in front of the pieces of `rest`, so an empty `rest` leaves no
// trailing "__". "__FUNC__", "F" and the one piece "a" give "__FUNC__F__a".
std::string join_pieces(std::string_view prefix, std::string_view first, std::span<const std::string> rest) {
  std::string out(prefix);
  out += first;
  for (const std::string& piece : rest) {
    out += kPieceSeparator;
    out += piece;
  }
  return out;
}

// Takes both letter cases although `encode_literal_piece` writes upper case only. The -1 tells the
// decoder that a "%" does not start an escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string alias_item(std::string_view alias, std::string_view inner) {
  std::string out(kAliasPrefix);
  out += alias;
  out += kAliasEnd;
  out += inner;
  return out;
}

std::string aggregate_item(std::string_view fn, std::string_view field) {
  std::string out(kAggregatePrefix);
  out += fn;
  out += kPieceSeparator;
  out += field;
  return out;
}

std::string function_item(std::string_view name, std::span<const std::string> args) {
  return join_pieces(kFunctionPrefix, name, args);
}

std::string case_item(std::string_view plain_case_json) {
  return std::string(kCasePrefix) + std::string(plain_case_json);
}

std::string centroid_item(std::string_view field) { return std::string(kCentroidPrefix) + std::string(field); }

std::string geojson_item(std::string_view field) { return std::string(kGeoJsonPrefix) + std::string(field); }

std::string json_path_item(std::span<const std::string> segments, bool as_text) {
  std::string_view prefix = as_text ? kJsonPathTextPrefix : kJsonPathValuePrefix;
  // `front()` must not be called on an empty span, so no segments yields the bare prefix.
  if (segments.empty()) return std::string(prefix);
  return join_pieces(prefix, segments.front(), segments.subspan(1));
}

std::string encode_literal_piece(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(1, kLiteralMark);
  out.reserve(text.size() + 1);
  for (char c : text) {
    // "%" is escaped too, or a literal that already contains "%5F" would decode to "_". For "_"
    // (0x5F) the high half is 5 and the low half 15, giving "%5F". Other bytes, those of
    // multi-byte UTF-8 characters included, pass unchanged.
    if (c == '%' || c == '_' || c == kAliasEnd || c == kLiteralMark) {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    } else {
      out += c;
    }
  }
  return out;
}

bool has_prefix(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string_view> split_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    // "a____b" gives "a", "" and "b", while "a___b" gives "a" and "_b". The pieces are views into
    // `text`, which must outlive them.
    size_t cut = text.find(kPieceSeparator, start);
    if (cut == std::string_view::npos) break;
    pieces.push_back(text.substr(start, cut - start));
    start = cut + kPieceSeparator.size();
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

std::optional<std::string> decode_literal_piece(std::string_view piece) {
  if (piece.empty() || piece.front() != kLiteralMark) return std::nullopt;
  std::string out;
  out.reserve(piece.size());
  for (size_t i = 1; i < piece.size(); ++i) {
    int hi, lo;
    // Both digits must lie inside the piece. In 0x02 "%5F" the digits 5 and 15 make 0x5F, and `i`
    // skips them so that they are not copied as well.
    if (piece[i] == '%' && i + 2 < piece.size() && (hi = hex_digit(piece[i + 1])) >= 0 &&
        (lo = hex_digit(piece[i + 2])) >= 0) {
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      out += piece[i];  // a stray "%" is kept as it is
    }
  }
  return out;
}

std::pair<std::string_view, std::string_view> split_aggregate(std::string_view rest) {
  // Only the first separator counts: "F__a__b" gives "F" and "a__b".
  size_t cut = rest.find(kPieceSeparator);
  if (cut == std::string_view::npos) return {rest, std::string_view()};
  return {rest.substr(0, cut), rest.substr(cut + kPieceSeparator.size())};
}

std::optional<std::pair<std::string_view, std::string_view>> split_alias(std::string_view text) {
  if (!has_prefix(text, kAliasPrefix)) return std::nullopt;
  size_t end = text.find(kAliasEnd, kAliasPrefix.size());
  if (end == std::string_view::npos) return std::nullopt;
  return std::make_pair(text.substr(kAliasPrefix.size(), end - kAliasPrefix.size()), text.substr(end + 1));
}

std::string_view strip_aliases(std::string_view text) {
  while (auto split = split_alias(text)) text = split->second;
  return text;
}

}  // namespace quendal::query
