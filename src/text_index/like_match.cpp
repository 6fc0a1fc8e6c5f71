// The LIKE matcher: one left-to-right pass that searches each piece once
// and never backtracks (the first occurrence of a piece is always the best
// place for it, since later pieces only need room after it).
#include "text_index/like_match.h"

#include <cstring>

#include "common/unicode.h"

namespace quendal {
namespace {

// The first occurrence of `part` in `text` at or after `from`; npos when
// there is none. Requires: !part.empty(). Hot loop of every LIKE scan: the
// first byte is found by memchr, the rest compared by memcmp.
size_t find_piece(std::string_view text, std::string_view part, size_t from) {
  if (from > text.size() || text.size() - from < part.size()) return std::string_view::npos;
  const char* p = text.data() + from;
  const char* last = text.data() + (text.size() - part.size());  // the last place a match may start
  const char first = part.front();
  const size_t rest = part.size() - 1;
  while (p <= last) {
    p = static_cast<const char*>(std::memchr(p, first, static_cast<size_t>(last - p) + 1));
    if (p == nullptr) return std::string_view::npos;
    if (std::memcmp(p + 1, part.data() + 1, rest) == 0) return static_cast<size_t>(p - text.data());
    ++p;
  }
  return std::string_view::npos;
}

// Appends the pieces of `pattern` (already trimmed) that are not empty.
void cut_pieces(std::string_view pattern, std::vector<std::string_view>& out) {
  while (!pattern.empty()) {
    size_t cut = pattern.find('%');
    std::string_view part = pattern.substr(0, cut);
    pattern = cut == std::string_view::npos ? std::string_view() : pattern.substr(cut + 1);
    if (!part.empty()) out.push_back(part);
  }
}

bool ascii_only(std::string_view text) {
  unsigned char any = 0;
  for (char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

}  // namespace

bool like_match(std::string_view text, std::string_view pattern) {
  return LikePattern(pattern, false).matches(text);
}

bool like_match_ci(std::string_view text, std::string_view pattern) {
  return LikePattern(pattern, true).matches(text);
}

LikePattern::LikePattern(std::string_view pattern, bool case_insensitive)
    : case_insensitive_(case_insensitive) {
  pattern_ = case_insensitive ? unicode::to_lower(pattern) : std::string(pattern);
  cut_pieces(unicode::trim(pattern_), pieces_);
}

bool LikePattern::matches(std::string_view text) const {
  if (pieces_.empty()) return true;
  if (!case_insensitive_) return pieces_in_order(text);
  if (!ascii_only(text)) {
    folded_ = unicode::to_lower(text);
    return pieces_in_order(folded_);
  }
  // ASCII text: its full lower-casing is the byte-wise one.
  folded_.resize(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    folded_[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  return pieces_in_order(folded_);
}

bool LikePattern::pieces_in_order(std::string_view text) const {
  size_t pos = 0;
  for (std::string_view part : pieces_) {
    size_t hit = find_piece(text, part, pos);
    if (hit == std::string_view::npos) return false;
    pos = hit + part.size();
  }
  return true;
}

}  // namespace quendal
