// Decoding one UTF-8 character at a byte offset, strictly: overlong forms,
// surrogates, values above U+10FFFF and truncated sequences are invalid;
// and the check of a whole text by the same rule, which the file readers
// run over every name and text they take.
// The SQL lexer and the debug texts read their texts through it and never look
// past the end of the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quendal {

struct Utf8Char {
  char32_t code;   // the scalar value; meaningless when !valid
  uint8_t length;  // bytes taken: the sequence, or 1 for an invalid byte
  bool valid;
};

inline Utf8Char decode_utf8(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need;
  char32_t code;
  char32_t min;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1, code = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2, code = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3, code = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 1, false};
  }
  if (text.size() - i <= need) return {0, 1, false};
  for (size_t k = 1; k <= need; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xc0) != 0x80) return {0, 1, false};
    code = (code << 6) | (b & 0x3f);
  }
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return {0, 1, false};
  return {code, static_cast<uint8_t>(need + 1), true};
}

// Whether all of `bytes` is valid UTF-8. ASCII bytes, most of any name,
// are stepped over without decoding.
inline bool valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    Utf8Char c = decode_utf8(bytes, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

}  // namespace quendal
