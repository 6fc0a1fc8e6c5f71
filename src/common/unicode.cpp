// The Unicode services over ICU. Texts that are pure ASCII take a plain
// byte loop, which is what nearly every field name and most data are; only
// other texts go through ICU's UTF-8 case mapping.
#include "common/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quendal::unicode {
namespace {

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// ICU's signatures take int32_t lengths; longer texts are mapped in pieces
// cut at character boundaries (a piece boundary can only affect the
// final-sigma rule at that point, far beyond any realistic text).
constexpr size_t kPiece = size_t{1} << 30;

template <typename MapFn>
std::string map_case(std::string_view text, MapFn map) {
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.size();
    if (end - pos > kPiece) {
      end = pos + kPiece;
      // Back up to the start of a character.
      while (end > pos && U8_IS_TRAIL(static_cast<uint8_t>(text[end]))) --end;
    }
    UErrorCode status = U_ZERO_ERROR;
    map(icu::StringPiece(text.data() + pos, static_cast<int32_t>(end - pos)), sink, status);
    if (U_FAILURE(status)) {
      // Only an allocation failure can end up here; keep the text as given.
      out.append(text.substr(pos, end - pos));
    }
    pos = end;
  }
  return out;
}

}  // namespace

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return out;
  }
  return map_case(text, [](icu::StringPiece s, icu::ByteSink& sink, UErrorCode& status) {
    icu::CaseMap::utf8ToLower("", 0, s, sink, nullptr, status);
  });
}

std::string to_upper(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    return out;
  }
  return map_case(text, [](icu::StringPiece s, icu::ByteSink& sink, UErrorCode& status) {
    icu::CaseMap::utf8ToUpper("", 0, s, sink, nullptr, status);
  });
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0d);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_number(char32_t c) {
  int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

namespace {

// Decodes the character at byte i; advances i. Ill-formed bytes give a
// negative code point, which is no white space.
inline int32_t next_char(std::string_view text, size_t& i) {
  auto s = reinterpret_cast<const uint8_t*>(text.data());
  int64_t pos = static_cast<int64_t>(i);
  int64_t len = static_cast<int64_t>(text.size());
  UChar32 c;
  U8_NEXT(s, pos, len, c);
  i = static_cast<size_t>(pos);
  return c;
}

// Steps back over one character ending at byte i. A well-formed sequence
// is at most 4 bytes; when the bytes before i do not decode to a character
// ending exactly at i, the last byte alone counts as an ill-formed one.
inline int32_t prev_char(std::string_view text, size_t& i) {
  size_t end = i;
  size_t start = end - 1;
  size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && U8_IS_TRAIL(static_cast<uint8_t>(text[start]))) --start;
  size_t j = start;
  int32_t c = next_char(text, j);
  if (j == end) {
    i = start;
    return c;
  }
  i = end - 1;
  return -1;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t at = i;
    int32_t c = next_char(text, i);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) return text.substr(at);
  }
  return text.substr(text.size());
}

std::string_view trim_end(std::string_view text) {
  size_t i = text.size();
  while (i > 0) {
    size_t at = i;
    int32_t c = prev_char(text, i);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) return text.substr(0, at);
  }
  return text.substr(0, 0);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

uint64_t count_chars(std::string_view text) {
  uint64_t n = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
    } else {
      next_char(text, i);
    }
    ++n;
  }
  return n;
}

size_t skip_chars(std::string_view text, size_t from, uint64_t n) {
  size_t i = from;
  for (; n > 0 && i < text.size(); --n) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
    } else {
      next_char(text, i);
    }
  }
  return i;
}

}  // namespace quendal::unicode
