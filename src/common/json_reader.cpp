// The JSON reader: a pull cursor over a window of the text that tracks only
// its byte offset in the window; the line and column of an error are worked
// out from the offset when the error is made (plus what a streaming window
// has left behind), so the hot loops carry no position bookkeeping.
//
// The scanning code only ever looks at the window. Wherever it may reach
// the window's end it asks for more first: a string flushes what it has
// copied and slides on, a number or literal is kept whole in the buffer
// (which grows for one that does not fit), an escape is given the 12 bytes
// its longest form needs. Text held in memory has no source, so those
// requests return at once and the in-memory reader runs as before.
#include "common/json_reader.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "common/json_string_run.h"
#include "common/json_writer.h"

namespace quendal::json {
namespace {

inline bool is_ws(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

bool is_number_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

bool is_word_byte(unsigned char c) { return c >= 'a' && c <= 'z'; }

// The longest escape: a surrogate pair, \uD83D\uDE00.
constexpr size_t kLongestEscape = 12;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence starting at s[i] (a byte of
// 0x80 or above), or 0 when it is malformed.
size_t utf8_sequence(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

}  // namespace

std::string unexpected_text(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Int: return "integer `" + std::to_string(*v.as_i64()) + "`";
    case Kind::UInt: return "integer `" + std::to_string(*v.as_u64()) + "`";
    case Kind::Float: return "floating point `" + f64_text(*v.as_f64()) + "`";
    case Kind::String: {
      std::string s = "string ";
      write_string(v.as_string(), s);
      return s;
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

Reader::Reader(Source& source, int max_depth, size_t buffer_size)
    : remaining_depth_(max_depth + 1),
      source_(&source),
      buffer_(new char[std::max<size_t>(buffer_size, 1)]),
      buffer_size_(std::max<size_t>(buffer_size, 1)) {
  text_ = std::string_view(buffer_.get(), 0);
}

Reader::~Reader() = default;

// Streaming only: drops the window's bytes before `keep`, moves the rest to
// the front of the buffer and reads more behind them; indexes into the
// window go down by `keep`. False when nothing more came: the end of the
// input, or a failure of the source (kept in io_error_). A window that is
// all kept and fills the buffer doubles it.
bool Reader::refill(size_t keep) {
  if (source_ == nullptr) return false;
  // Requires: keep <= pos_ <= the window's size.
  assert(keep <= pos_ && pos_ <= text_.size());
  const char* begin = text_.data();
  const char* end = begin + keep;
  for (const char* p = begin; p < end;) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (nl == nullptr) break;
    ++dropped_lines_;
    dropped_line_start_ = dropped_ + static_cast<size_t>(nl - begin) + 1;
    p = nl + 1;
  }
  dropped_ += keep;
  const size_t kept = text_.size() - keep;
  if (kept == buffer_size_) {
    std::unique_ptr<char[]> bigger(new char[buffer_size_ * 2]);
    std::memcpy(bigger.get(), buffer_.get(), kept);
    buffer_ = std::move(bigger);
    buffer_size_ *= 2;
  } else if (kept > 0) {
    std::memmove(buffer_.get(), buffer_.get() + keep, kept);
  }
  pos_ -= keep;
  auto got = source_->read(buffer_.get() + kept, buffer_size_ - kept);
  size_t n = 0;
  if (got.ok()) n = *got;
  else io_error_ = std::move(got).error();
  text_ = std::string_view(buffer_.get(), kept + n);
  if (n == 0) source_ = nullptr;  // the end: later requests return at once
  return n > 0;
}

// At least n bytes from pos_ in the window, unless the input ends first.
// Drops everything before pos_.
void Reader::want(size_t n) {
  while (text_.size() - pos_ < n && refill(pos_)) {
  }
}

// The run of bytes from pos_ that in_token accepts ends inside the window
// (or at the end of the input), so a token can be read in place.
void Reader::want_token(bool (*in_token)(unsigned char)) {
  if (source_ == nullptr) return;
  size_t i = pos_;
  while (true) {
    while (i < text_.size() && in_token(static_cast<unsigned char>(text_[i]))) ++i;
    if (i < text_.size()) return;
    const size_t keep = pos_;
    if (!refill(keep)) return;
    i -= keep;
  }
}

int Reader::peek_slow() {
  while (true) {
    while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    if (pos_ < text_.size()) return static_cast<unsigned char>(text_[pos_]);
    if (!refill(pos_)) return -1;
  }
}

bool Reader::eat(char c) {
  if (peek() == static_cast<unsigned char>(c)) {
    ++pos_;
    return true;
  }
  return false;
}

Error Reader::error_at(size_t consumed, std::string_view message) const {
  if (consumed > text_.size()) consumed = text_.size();
  size_t line = 1 + dropped_lines_, line_start = dropped_line_start_;
  for (size_t i = 0; i < consumed; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = dropped_ + i + 1;
    }
  }
  // After a failure of the source the reader saw a premature end; the
  // failure is the error, wherever the reading stopped.
  std::string m(io_error_ ? std::string_view(io_error_->message) : message);
  m += " at line " + std::to_string(line) + " column " + std::to_string(dropped_ + consumed - line_start);
  return Error{std::move(m)};
}

Error Reader::error(std::string_view message) const { return error_at(pos_, message); }

Error Reader::peek_error(std::string_view message) const {
  return error_at(pos_ < text_.size() ? pos_ + 1 : pos_, message);
}

Error Reader::invalid_type(const Value& found, std::string_view expected) const {
  return invalid_type_text(unexpected_text(found), expected);
}

Error Reader::invalid_type_text(std::string_view found, std::string_view expected) const {
  std::string m = "invalid type: ";
  m.append(found).append(", expected ").append(expected);
  return error(m);
}

Error Reader::invalid_value(const Value& found, std::string_view expected) const {
  std::string m = "invalid value: " + unexpected_text(found) + ", expected ";
  m.append(expected);
  return error(m);
}

Error Reader::invalid_length(size_t n, std::string_view expected) const {
  std::string m = "invalid length " + std::to_string(n) + ", expected ";
  m.append(expected);
  return error(m);
}

Status Reader::enter() {
  if (--remaining_depth_ <= 0) {
    ++remaining_depth_;
    return peek_error("recursion limit exceeded");
  }
  return {};
}

Result<std::string> Reader::string() {
  std::string out;
  QD_TRY(string_into(out));
  return out;
}

Status Reader::string_into(std::string& out) {
  out.clear();
  return scan_string(&out);
}

Status Reader::skip_string() { return scan_string(nullptr); }

// Reads a string into *out, or only checks it when out is null.
Status Reader::scan_string(std::string* out) {
  int c = peek();
  if (c == -1) return error("EOF while parsing a value");
  if (c != '"') return peek_error("expected value");
  ++pos_;
  std::string scratch;
  const bool keep = out != nullptr;
  if (!keep) out = &scratch;
  size_t run = pos_;
  const char* data = text_.data();
  size_t size = text_.size();
  // Streaming: before looking at `need` bytes that may pass the window's
  // end, keep what has been copied and slide the window on.
  auto slide = [&](size_t need) {
    if (size - pos_ >= need || source_ == nullptr) return;
    if (keep) out->append(data + run, pos_ - run);
    want(need);
    data = text_.data();
    size = text_.size();
    run = pos_;
  };
  // Hot loop: copy plain bytes in runs; stop at quotes, escapes, control
  // characters and non-ASCII bytes (which are checked for UTF-8).
  while (true) {
    pos_ = plain_run_end(data, pos_, size);
    if (pos_ >= size) {
      slide(1);
      if (pos_ >= size) return error("EOF while parsing a string");
      continue;
    }
    unsigned char b = static_cast<unsigned char>(data[pos_]);
    if (b >= 0x80) {
      slide(4);
      size_t n = utf8_sequence(text_, pos_);
      if (n == 0) return error_at(pos_ + 1, "invalid unicode code point");
      pos_ += n;
      continue;
    }
    if (keep) out->append(data + run, pos_ - run);
    run = pos_;
    if (b == '"') {
      ++pos_;
      return {};
    }
    if (b < 0x20) return error_at(pos_ + 1, "control character (\\u0000-\\u001F) found while parsing a string");
    // An escape.
    slide(kLongestEscape);
    ++pos_;
    if (pos_ >= text_.size()) return error("EOF while parsing a string");
    char e = text_[pos_++];
    switch (e) {
      case '"': out->push_back('"'); break;
      case '\\': out->push_back('\\'); break;
      case '/': out->push_back('/'); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': {
        auto hex4 = [&]() -> Result<uint32_t> {
          if (pos_ + 4 > text_.size()) {
            pos_ = text_.size();
            return error("EOF while parsing a string");
          }
          uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            int d = hex_digit(text_[pos_]);
            ++pos_;
            if (d < 0) return error("invalid escape");
            v = v * 16 + static_cast<uint32_t>(d);
          }
          return v;
        };
        QD_ASSIGN_OR_RETURN(uint32_t cp, hex4());
        if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            if (pos_ + 2 > text_.size()) {
              pos_ = text_.size();
              return error("EOF while parsing a string");
            }
            return error_at(pos_ + 1, "unexpected end of hex escape");
          }
          pos_ += 2;
          QD_ASSIGN_OR_RETURN(uint32_t low, hex4());
          if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(cp, *out);
        break;
      }
      default: return error("invalid escape");
    }
    run = pos_;
  }
}

Result<Value> Reader::number() {
  int c = peek();
  if (c == -1) return error("EOF while parsing a value");
  want_token(is_number_byte);
  const size_t start = pos_;
  const bool negative = c == '-';
  if (negative) ++pos_;
  auto digit_at = [&](size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
  if (!digit_at(pos_)) {
    if (negative) return pos_ < text_.size() ? error_at(pos_ + 1, "invalid number") : error("EOF while parsing a value");
    return peek_error("expected value");
  }
  bool integral = true;
  if (text_[pos_] == '0') {
    ++pos_;
    if (digit_at(pos_)) return error_at(pos_ + 1, "invalid number");
  } else {
    while (digit_at(pos_)) ++pos_;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (!digit_at(pos_)) return pos_ < text_.size() ? error_at(pos_ + 1, "invalid number") : error("EOF while parsing a value");
    while (digit_at(pos_)) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit_at(pos_)) return pos_ < text_.size() ? error_at(pos_ + 1, "invalid number") : error("EOF while parsing a value");
    while (digit_at(pos_)) ++pos_;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  if (integral) {
    if (negative) {
      int64_t i;
      auto r = std::from_chars(first, last, i);
      if (r.ec == std::errc() && r.ptr == last) return Value(static_cast<long long>(i));
    } else {
      uint64_t u;
      auto r = std::from_chars(first, last, u);
      if (r.ec == std::errc() && r.ptr == last) return Value(static_cast<unsigned long long>(u));
    }
    // Too large for a 64-bit integer: it becomes a float.
  }
  double d;
  auto r = std::from_chars(first, last, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Tells overflow from underflow; underflow reads as (signed) zero.
    std::string copy(first, last);
    d = std::strtod(copy.c_str(), nullptr);
    if (d == HUGE_VAL || d == -HUGE_VAL) return error("number out of range");
  } else if (r.ec != std::errc()) {
    return error("invalid number");
  }
  return Value(d);
}

Result<Value> Reader::literal() {
  int c = peek();
  want_token(is_word_byte);
  auto expect = [&](std::string_view word, Value v) -> Result<Value> {
    for (char w : word) {
      if (pos_ >= text_.size()) return error("EOF while parsing a value");
      if (text_[pos_] != w) return error_at(pos_ + 1, "expected ident");
      ++pos_;
    }
    return v;
  };
  switch (c) {
    case 'n': return expect("null", Value());
    case 't': return expect("true", Value(true));
    case 'f': return expect("false", Value(false));
    case -1: return error("EOF while parsing a value");
    default: return peek_error("expected value");
  }
}

// The separator logic shared by objects and arrays: after the opening
// bracket or an item, true when another item follows (its comma consumed),
// false after consuming the closing bracket.
Result<bool> Reader::next_item(bool first, char close, std::string_view eof_message,
                               std::string_view separator_message) {
  int c = peek();
  if (c == static_cast<unsigned char>(close)) {
    ++pos_;
    return false;
  }
  if (!first) {
    if (c == ',') {
      ++pos_;
      c = peek();
      if (c == static_cast<unsigned char>(close)) return peek_error("trailing comma");
    } else if (c == -1) {
      return error(eof_message);
    } else {
      return peek_error(separator_message);
    }
  }
  if (c == -1) return error(eof_message);
  return true;
}

Result<bool> Reader::next_member(bool first) {
  QD_ASSIGN_OR_RETURN(bool more, next_item(first, '}', "EOF while parsing an object", "expected `,` or `}`"));
  if (more && peek() != '"') return peek_error("key must be a string");
  return more;
}

Result<bool> Reader::next_element(bool first) {
  return next_item(first, ']', "EOF while parsing a list", "expected `,` or `]`");
}

Result<std::string> Reader::member_name() {
  std::string name;
  QD_TRY(member_name_into(name));
  return name;
}

Status Reader::member_name_into(std::string& name) {
  QD_TRY(string_into(name));
  int c = peek();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c == -1) return error("EOF while parsing an object");
  return peek_error("expected `:`");
}

Result<std::string_view> Reader::member_name_view(std::string& scratch) {
  std::string_view name;
  bool plain = false;
  if (source_ == nullptr && peek() == '"') {
    const size_t begin = pos_ + 1;
    const size_t end = plain_run_end(text_.data(), begin, text_.size());
    plain = end < text_.size() && text_[end] == '"';
    if (plain) {
      name = text_.substr(begin, end - begin);
      pos_ = end + 1;
    }
  }
  if (!plain) {
    QD_TRY(string_into(scratch));
    name = scratch;
  }
  int c = peek();
  if (c == ':') {
    ++pos_;
    return name;
  }
  if (c == -1) return error("EOF while parsing an object");
  return peek_error("expected `:`");
}

Status Reader::container_into(int open, Value& out) {
  QD_TRY(enter());
  ++pos_;
  // Elements gather on a stack shared by all levels and move into a
  // container of exact size at the close, so no container regrows.
  if (open == '[') {
    const size_t base = scratch_items_.size();
    for (bool first = true;; first = false) {
      QD_ASSIGN_OR_RETURN(bool more, next_element(first));
      if (!more) break;
      scratch_items_.emplace_back();
      Value item;
      QD_TRY(value_into(item));
      scratch_items_.back() = std::move(item);
    }
    out = Value(Array(std::make_move_iterator(scratch_items_.begin() + base),
                      std::make_move_iterator(scratch_items_.end())));
    scratch_items_.resize(base);
    leave();
    return {};
  }
  const size_t base = scratch_members_.size();
  std::string name;
  for (bool first = true;; first = false) {
    QD_ASSIGN_OR_RETURN(bool more, next_member(first));
    if (!more) break;
    QD_TRY(string_into(name));
    int c = peek();
    if (c != ':') return c == -1 ? error("EOF while parsing an object") : peek_error("expected `:`");
    ++pos_;
    Value item;
    QD_TRY(value_into(item));
    scratch_members_.emplace_back(std::move(name), std::move(item));
  }
  Object members;
  members.reserve(scratch_members_.size() - base);
  for (size_t i = base; i < scratch_members_.size(); ++i)
    members.append_unsorted(std::move(scratch_members_[i].first), std::move(scratch_members_[i].second));
  scratch_members_.resize(base);
  // A repeated name keeps the last value, as JSON readers commonly do.
  members.seal();
  out = Value(std::move(members));
  leave();
  return {};
}

Status Reader::value_into(Value& out) {
  int c = peek();
  switch (c) {
    case -1: return error("EOF while parsing a value");
    case '"': {
      std::string s;
      QD_TRY(string_into(s));
      out = Value(std::move(s));
      return {};
    }
    case '[':
    case '{': return container_into(c, out);
    case 'n':
    case 't':
    case 'f': {
      QD_ASSIGN_OR_RETURN(out, literal());
      return {};
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        QD_ASSIGN_OR_RETURN(out, number());
        return {};
      }
      return peek_error("expected value");
  }
}

Result<Value> Reader::value() {
  Value v;
  QD_TRY(value_into(v));
  return v;
}

// Iterative: one bit per open container (set for an object) instead of a
// stack frame, so the depth of a skipped value costs no stack.
Status Reader::skip_value() {
  // A scalar, the common case, leaves nothing open to close.
  if (const int c = peek(); c != '[' && c != '{') return skip_scalar(c);
  std::vector<bool> open;
  auto skip_member_name = [&]() -> Status {
    QD_TRY(skip_string());
    int colon = peek();
    if (colon != ':') return colon == -1 ? error("EOF while parsing an object") : peek_error("expected `:`");
    ++pos_;
    return {};
  };
  // After a value: closes containers until one has another item.
  auto next_item_or_close = [&]() -> Result<bool> {
    while (!open.empty()) {
      const bool object = open.back();
      QD_ASSIGN_OR_RETURN(bool more, object ? next_member(false) : next_element(false));
      if (more) {
        if (object) QD_TRY(skip_member_name());
        return true;
      }
      open.pop_back();
      if (!unbounded_skips_) leave();
    }
    return false;
  };
  while (true) {
    int c = peek();
    if (c == '[' || c == '{') {
      if (!unbounded_skips_) QD_TRY(enter());
      ++pos_;
      const bool object = c == '{';
      open.push_back(object);
      QD_ASSIGN_OR_RETURN(bool more, object ? next_member(true) : next_element(true));
      if (more) {
        if (object) QD_TRY(skip_member_name());
        continue;
      }
      open.pop_back();
      if (!unbounded_skips_) leave();
    } else {
      QD_TRY(skip_scalar(c));
    }
    QD_ASSIGN_OR_RETURN(bool more, next_item_or_close());
    if (!more) return {};
  }
}

Status Reader::skip_scalar(int c) {
  switch (c) {
    case '"': return skip_string();
    case 'n': return skip_literal("null");
    case 't': return skip_literal("true");
    case 'f': return skip_literal("false");
    default: return skip_number();
  }
}

Status Reader::skip_literal(std::string_view word) {
  want_token(is_word_byte);
  if (text_.substr(pos_, word.size()) == word) {
    pos_ += word.size();
    return {};
  }
  // Not the word: the full reader finds the error and its position.
  auto v = literal();
  if (!v.ok()) return std::move(v).error();
  return {};
}

// Checks a number's syntax without converting it; only a number with an
// exponent or of very many digits can lie out of range, and those take the
// full conversion.
Status Reader::skip_number() {
  want_token(is_number_byte);
  const size_t start = pos_;
  const char* data = text_.data();
  const size_t size = text_.size();
  size_t i = pos_;
  if (i < size && data[i] == '-') ++i;
  auto digit = [&](size_t k) { return k < size && data[k] >= '0' && data[k] <= '9'; };
  bool simple = digit(i) && !(data[i] == '0' && digit(i + 1));
  if (simple) {
    while (digit(i)) ++i;
    if (i < size && data[i] == '.') {
      ++i;
      simple = digit(i);
      while (digit(i)) ++i;
    }
    simple = simple && !(i < size && (data[i] == 'e' || data[i] == 'E')) && i - start < 300;
  }
  if (simple) {
    pos_ = i;
    return {};
  }
  pos_ = start;
  QD_TRY(number());
  return {};
}

Status Reader::finish() {
  if (peek() != -1) return peek_error("trailing characters");
  return {};
}

Result<Value> parse(std::string_view text, int max_depth) {
  Reader r(text, max_depth);
  QD_ASSIGN_OR_RETURN(Value v, r.value());
  QD_TRY(r.finish());
  return v;
}

}  // namespace quendal::json
