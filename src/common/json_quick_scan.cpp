// The quick pass over an object's text. Every rule here is the Reader's
// rule for the same bytes (json_reader.cpp), or stricter: where the Reader
// would accept what this pass cannot check cheaply, the pass gives up and
// the Reader decides. Positions are plain indexes; kNone marks a give-up
// and travels out through every skip.
#include "common/json_quick_scan.h"

#include <algorithm>
#include <cassert>

#include "common/json_string_run.h"
#include "common/utf8.h"

namespace quendal::json {
namespace {

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at pos as a number, or -1.
// Requires: pos + 4 <= text.size().
int32_t hex4(std::string_view text, size_t pos) {
  assert(pos + 4 <= text.size());
  int32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int d = hex_value(text[pos + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// A number with a positive exponent is settled here only when it lies
// below 10^kSafeDecimalExponent, far inside a double's range, so that its
// conversion cannot overflow. Longer number texts are left to the Reader,
// as its own skip leaves them to its full conversion.
constexpr size_t kSafeDecimalExponent = 300;
constexpr size_t kLongestSettledNumber = 300;

constexpr size_t kNone = static_cast<size_t>(-1);
// Deepest nesting the pass settles: one bit per open container fits a
// word. Deeper documents are rare and go to the Reader.
constexpr int kStackDepth = 64;

inline size_t skip_ws(std::string_view text, size_t pos) {
  while (pos < text.size() && is_ws(text[pos])) ++pos;
  return pos;
}

// An escape: one of the eight single letters, or \uXXXX, where a leading
// surrogate must be followed at once by an escaped trailing one.
size_t skip_escape(std::string_view text, size_t p) {
  const size_t n = text.size();
  if (p + 1 >= n) return kNone;
  switch (text[p + 1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return p + 2;
    case 'u': break;
    default: return kNone;
  }
  if (p + 6 > n) return kNone;
  const int32_t code = hex4(text, p + 2);
  if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF)) return kNone;
  if (code < 0xD800 || code > 0xDBFF) return p + 6;
  if (p + 12 > n || text[p + 6] != '\\' || text[p + 7] != 'u') return kNone;
  const int32_t low = hex4(text, p + 8);
  if (low < 0xDC00 || low > 0xDFFF) return kNone;
  return p + 12;
}

// The rest of a string from p, where its first plain run ended: escapes,
// non-ASCII bytes, control characters and the end of the text.
[[gnu::noinline]] size_t skip_string_rest(std::string_view text, size_t p, bool& escaped) {
  const char* t = text.data();
  const size_t n = text.size();
  while (true) {
    if (p >= n) return kNone;
    const unsigned char b = static_cast<unsigned char>(t[p]);
    if (b == '"') return p + 1;
    if (b < 0x20) return kNone;
    if (b == '\\') {
      escaped = true;
      p = skip_escape(text, p);
      if (p == kNone) return kNone;
    } else {
      const Utf8Char c = decode_utf8(text, p);
      if (!c.valid) return kNone;
      p += c.length;
    }
    p = plain_run_end(t, p, n);
  }
}

// Hot path: most strings are one plain run and their closing quote, and
// that much is inlined where strings are met.
inline size_t skip_string(std::string_view text, size_t p, bool& escaped) {
  escaped = false;
  p = plain_run_end(text.data(), p + 1, text.size());
  if (p < text.size() && text[p] == '"') return p + 1;
  return skip_string_rest(text, p, escaped);
}

// A name, its ':' and the white space up to its value.
size_t skip_member_name(std::string_view text, size_t p) {
  if (p >= text.size() || text[p] != '"') return kNone;
  bool escaped;
  p = skip_string(text, p, escaped);
  if (p == kNone) return kNone;
  p = skip_ws(text, p);
  if (p >= text.size() || text[p] != ':') return kNone;
  return skip_ws(text, p + 1);
}

size_t skip_number(std::string_view text, size_t p) {
  const char* t = text.data();
  const size_t n = text.size();
  const size_t start = p;
  if (p < n && t[p] == '-') ++p;
  if (p >= n || !is_digit(t[p])) return kNone;
  const size_t int_begin = p;
  if (t[p] == '0') {
    ++p;
    if (p < n && is_digit(t[p])) return kNone;
  } else {
    while (p < n && is_digit(t[p])) ++p;
  }
  const size_t int_digits = p - int_begin;
  if (p < n && t[p] == '.') {
    ++p;
    if (p >= n || !is_digit(t[p])) return kNone;
    while (p < n && is_digit(t[p])) ++p;
  }
  if (p < n && (t[p] == 'e' || t[p] == 'E')) {
    ++p;
    bool negative = false;
    if (p < n && (t[p] == '+' || t[p] == '-')) negative = t[p++] == '-';
    if (p >= n || !is_digit(t[p])) return kNone;
    size_t exponent = 0;
    for (; p < n && is_digit(t[p]); ++p) exponent = std::min<size_t>(exponent * 10 + (t[p] - '0'), 100000);
    // A negative exponent only underflows, which reads as zero.
    if (!negative && int_digits + exponent > kSafeDecimalExponent) return kNone;
  }
  if (p - start >= kLongestSettledNumber) return kNone;
  return p;
}

size_t skip_word(std::string_view text, size_t p, std::string_view word) {
  return text.substr(p, word.size()) == word ? p + word.size() : kNone;
}

// Iterative, with one bit per open container (set for an object): bit
// d - 1 for the container at depth d, the top-level object being depth 1.
size_t skip_value(std::string_view text, size_t p, int max_depth) {
  const char* t = text.data();
  const size_t n = text.size();
  uint64_t objects = 1;
  const int limit = std::min(max_depth, kStackDepth);
  int depth = 1;
  while (true) {
    // p is at the first byte of a value, or past the end.
    if (p >= n) return kNone;
    bool escaped;
    switch (t[p]) {
      case '"': p = skip_string(text, p, escaped); break;
      case '{':
      case '[': {
        const bool object = t[p] == '{';
        if (++depth > limit) return kNone;
        const uint64_t bit = uint64_t{1} << (depth - 1);
        objects = object ? objects | bit : objects & ~bit;
        p = skip_ws(text, p + 1);
        if (p < n && t[p] == (object ? '}' : ']')) {
          ++p;
          --depth;
          break;
        }
        if (object) p = skip_member_name(text, p);
        continue;
      }
      case 't': p = skip_word(text, p, "true"); break;
      case 'f': p = skip_word(text, p, "false"); break;
      case 'n': p = skip_word(text, p, "null"); break;
      default: p = skip_number(text, p); break;
    }
    // After a value: close containers until one has another item.
    while (p != kNone && depth > 1) {
      const bool object = (objects >> (depth - 1)) & 1;
      p = skip_ws(text, p);
      if (p >= n) return kNone;
      if (t[p] == ',') {
        p = skip_ws(text, p + 1);
        if (object) p = skip_member_name(text, p);
        break;
      }
      if (t[p] != (object ? '}' : ']')) return kNone;
      ++p;
      --depth;
    }
    if (p == kNone || depth == 1) return p;
  }
}

}  // namespace

QuickObjectScan::Step QuickObjectScan::doubt() {
  doubt_ = true;
  return Step::Doubt;
}

QuickObjectScan::Step QuickObjectScan::finish(size_t close) {
  if (skip_ws(text_, close + 1) != text_.size()) return doubt();
  close_ = close;
  done_ = true;
  return Step::End;
}

QuickObjectScan::Step QuickObjectScan::next(QuickMember& out) {
  if (doubt_) return Step::Doubt;
  if (done_) return Step::End;
  const size_t n = text_.size();
  size_t p;
  if (pos_ == kNone) {
    p = skip_ws(text_, 0);
    if (p >= n || text_[p] != '{' || max_depth_ < 1) return doubt();
    p = skip_ws(text_, p + 1);
    if (p < n && text_[p] == '}') return finish(p);
  } else {
    p = skip_ws(text_, pos_);
    if (p >= n) return doubt();
    if (text_[p] == '}') return finish(p);
    if (text_[p] != ',') return doubt();
    p = skip_ws(text_, p + 1);
  }
  if (p >= n || text_[p] != '"') return doubt();
  bool escaped = false;
  const size_t name_end = skip_string(text_, p, escaped);
  if (name_end == kNone || escaped) return doubt();
  out.name = text_.substr(p + 1, name_end - p - 2);
  p = skip_ws(text_, name_end);
  if (p >= n || text_[p] != ':') return doubt();
  p = skip_ws(text_, p + 1);
  if (p >= n) return doubt();
  size_t end;
  if (text_[p] == '"') {
    end = skip_string(text_, p, escaped);
    out.plain_string = !escaped;
  } else {
    end = skip_value(text_, p, max_depth_);
    out.plain_string = false;
  }
  if (end == kNone) return doubt();
  out.value_begin = p;
  out.value_end = end;
  pos_ = end;
  return Step::Member;
}

}  // namespace quendal::json
