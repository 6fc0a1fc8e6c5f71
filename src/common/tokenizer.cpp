// One pass over the lower-cased text; ASCII characters are classified
// without a property lookup.
#include "common/tokenizer.h"

#include <unordered_set>

#include "common/utf8.h"
#include "common/unicode.h"

namespace quendal {
namespace {

// Splitting lower-cases the whole text first, so all offsets refer to the lowered copy, whose
// length may differ from the input. An invalid byte acts as a separator.
bool is_token_char(const Utf8Char& c) {
  if (!c.valid) return false;
  if (c.code < 0x80)
    return (c.code >= 'a' && c.code <= 'z') || (c.code >= 'A' && c.code <= 'Z') ||
           (c.code >= '0' && c.code <= '9');
  return unicode::is_alphabetic(c.code) || unicode::is_number(c.code);
}

}  // namespace

std::vector<std::string> split_search_tokens(std::string_view text) {
  std::string lower = unicode::to_lower(text);
  std::vector<std::string> tokens;
  size_t start = 0;
  size_t i = 0;
  auto close = [&](size_t end) {
    // The length is in bytes: "ab" is dropped, while "é" followed by "a" is 3 bytes and kept.
    if (end - start >= 3) tokens.emplace_back(lower, start, end - start);
  };
  while (i < lower.size()) {
    Utf8Char c = decode_utf8(lower, i);
    if (!is_token_char(c)) {
      close(i);
      // Adjacent separators leave an empty run, which close drops.
      start = i + c.length;
    }
    i += c.length;
  }
  // The last run has no separator after it to close it.
  close(lower.size());
  return tokens;
}

std::vector<std::string> tokenize_search_text(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string& t : split_search_tokens(text))
    if (seen.insert(t).second) out.push_back(std::move(t));
  return out;
}

}  // namespace quendal
