// The debug form of texts (see debug_text.h). The character classes come
// from ICU, so they follow its Unicode version.
#include "common/debug_text.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cstdint>

#include "common/utf8.h"

namespace quendal {
namespace {

// Characters that the debug form shows as \u{hex}: controls, combining
// marks, and the non-printable categories (format, surrogate, private use,
// unassigned, line and paragraph separators, and spaces other than U+0020).
bool needs_unicode_escape(char32_t c) {
  if (c < 0x20 || c == 0x7f) return true;
  if (c < 0x7f) return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      break;
  }
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
}

void append_hex_escape(char32_t c, std::string& out) {
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof buf, static_cast<uint32_t>(c), 16);
  out += "\\u{";
  out.append(buf, res.ptr);
  out += '}';
}

}  // namespace

std::string text_debug_form(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    Utf8Char ch = decode_utf8(text, i);
    if (!ch.valid) {
      // Token texts are valid UTF-8; a stray byte of another caller's text
      // is shown as the replacement character's escape.
      append_hex_escape(0xfffd, out);
      i += ch.length;
      continue;
    }
    char32_t c = ch.code;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (needs_unicode_escape(c)) append_hex_escape(c, out);
        else out.append(text.substr(i, ch.length));
    }
    i += ch.length;
  }
  out += '"';
  return out;
}

}  // namespace quendal
