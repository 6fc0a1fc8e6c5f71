// Reading JSON text. `parse` reads a whole document into a Value; `Reader`
// is the pull cursor beneath it, which the readers of fixed records (plans,
// log entries, snapshot records) drive member by member so that their
// errors name the record's own expectations.
//
// Every error ends with " at line L column C": L and C are 1-based and
// counted in bytes, and give the last byte the reader consumed (for an
// error found at a byte the reader only looked at, that byte). Nesting is
// bounded: by default at most 127 arrays and objects deep, so no input can
// exhaust the stack.
//
// A Reader reads either text held whole in memory or a stream (a Source,
// such as a file) through a small buffer that it refills as it goes. Both
// run the same code over a window of bytes: the in-memory window is the
// whole text, so it never refills, and a streaming window slides forward,
// keeping only a token that spans its end. The two forms therefore give the
// same values, texts and positions for the same bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "common/result.h"

namespace quendal::json {

inline constexpr int kDefaultMaxDepth = 127;

// Reads one JSON document; only white space may follow it.
Result<Value> parse(std::string_view text, int max_depth = kDefaultMaxDepth);

// The text that error messages use for what was found: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence" or "map".
std::string unexpected_text(const Value& v);

// Where a streaming Reader gets its bytes: `read` fills up to `size` bytes
// at `into` and returns how many it gave, 0 only at the end of the input.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<size_t> read(char* into, size_t size) = 0;
};

inline constexpr size_t kStreamBufferSize = 8192;

class Reader {
 public:
  explicit Reader(std::string_view text, int max_depth = kDefaultMaxDepth)
      : text_(text), remaining_depth_(max_depth + 1) {}
  // Streams `source` through a buffer of `buffer_size` bytes (grown only
  // while one number or literal is longer than it). The source must outlive
  // the reader.
  explicit Reader(Source& source, int max_depth = kDefaultMaxDepth,
                  size_t buffer_size = kStreamBufferSize);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips white space and returns the next byte without consuming it, or
  // -1 at the end of the text.
  int peek() {
    if (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c > ' ') return c;
    }
    return peek_slow();
  }
  // Consumes the byte that peek returned.
  void bump() { ++pos_; }
  // Consumes the next byte when it is c (after white space).
  bool eat(char c);

  // Errors at the last consumed byte, and at the byte peek returned.
  Error error(std::string_view message) const;
  Error peek_error(std::string_view message) const;
  // "invalid type: {found}, expected {expected}" at the last consumed byte.
  Error invalid_type(const Value& found, std::string_view expected) const;
  Error invalid_type_text(std::string_view found, std::string_view expected) const;
  // "invalid value: {found}, expected {expected}".
  Error invalid_value(const Value& found, std::string_view expected) const;
  // "invalid length {n}, expected {expected}".
  Error invalid_length(size_t n, std::string_view expected) const;

  // One whole value of any kind.
  Result<Value> value();
  // Reads past one whole value, checking that it is well-formed. Bounded in
  // depth like every read, unless `skip_unbounded` was set.
  Status skip_value();
  // From now on, skip_value scans nested values without the depth bound:
  // it keeps one bit per open bracket instead of recursing, so a million
  // nested brackets in a skipped value cost a few hundred KiB, not the
  // stack.
  void skip_unbounded() { unbounded_skips_ = true; }
  // A string (the next value must be one).
  Result<std::string> string();
  Status string_into(std::string& out);
  // A number as an integer or float value (the next value must be one).
  Result<Value> number();
  // The literal null, true or false.
  Result<Value> literal();

  // Containers. `enter`, called while the opening bracket is still to be
  // consumed, counts one level of nesting (and fails with "recursion limit
  // exceeded" at that bracket); `leave` gives it back.
  Status enter();
  void leave() { ++remaining_depth_; }
  // After '{' or a member value: true when a member follows (the ','
  // has been consumed unless first), false after consuming '}'.
  Result<bool> next_member(bool first);
  // A member name followed by ':'.
  Result<std::string> member_name();
  // The same into a caller's buffer, reused across names.
  Status member_name_into(std::string& name);
  // The same as a view: of the text itself when it is held in memory and
  // the name is plain ASCII without escapes, else of `scratch`, into which
  // it was decoded. Valid until the next read into scratch.
  Result<std::string_view> member_name_view(std::string& scratch);
  // After '[' or an element: true when an element follows, false after ']'.
  Result<bool> next_element(bool first);

  // Only white space may remain; otherwise "trailing characters".
  Status finish();

  // The window: the whole text in memory, the buffered bytes when
  // streaming. The position is an index into it; a refill of a streaming
  // window moves both.
  size_t position() const { return pos_; }
  // Moves to byte `pos`, the first byte of a value this text holds: how a
  // record whose tag may follow its fields comes back to a field's value.
  void seek(size_t pos) { pos_ = pos; }
  std::string_view text() const { return text_; }

  // The failure of the source, once it has failed; the reader took it as
  // the end of the input, and every later error carries this text.
  const std::optional<Error>& io_error() const { return io_error_; }

 private:
  bool refill(size_t keep);
  void want(size_t n);
  void want_token(bool (*in_token)(unsigned char));
  Status skip_scalar(int c);
  Error error_at(size_t consumed, std::string_view message) const;
  Status value_into(Value& out);
  int peek_slow();
  Result<bool> next_item(bool first, char close, std::string_view eof_message,
                         std::string_view separator_message);
  Status scan_string(std::string* out);
  Status skip_literal(std::string_view word);
  Status skip_number();
  Status skip_string();
  Status container_into(int open, Value& out);

  std::string_view text_;
  size_t pos_ = 0;
  int remaining_depth_;
  bool unbounded_skips_ = false;
  // Streaming only: the source, the buffer under the window, and what the
  // window has left behind (bytes, line breaks, where the last line began).
  Source* source_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  size_t buffer_size_ = 0;
  size_t dropped_ = 0;
  size_t dropped_lines_ = 0;
  size_t dropped_line_start_ = 0;
  std::optional<Error> io_error_;
  std::vector<Value> scratch_items_;
  std::vector<Object::value_type> scratch_members_;
};

}  // namespace quendal::json
