// The LIKE matcher: one left-to-right pass that searches each piece once
// and never backtracks (the first occurrence of a piece is always the best
// place for it, since later pieces only need room after it).
#include "text_index/like_match.h"

#include "common/unicode.h"

namespace quendal {

bool like_match(std::string_view text, std::string_view pattern) {
  pattern = unicode::trim(pattern);
  while (!pattern.empty() && pattern.front() == '%') pattern.remove_prefix(1);
  while (!pattern.empty() && pattern.back() == '%') pattern.remove_suffix(1);
  size_t pos = 0;
  while (!pattern.empty()) {
    size_t cut = pattern.find('%');
    std::string_view part = pattern.substr(0, cut);
    pattern = cut == std::string_view::npos ? std::string_view() : pattern.substr(cut + 1);
    if (part.empty()) continue;
    size_t hit = text.find(part, pos);
    if (hit == std::string_view::npos) return false;
    pos = hit + part.size();
  }
  return true;
}

bool like_match_ci(std::string_view text, std::string_view pattern) {
  return like_match(unicode::to_lower(text), unicode::to_lower(pattern));
}

}  // namespace quendal

