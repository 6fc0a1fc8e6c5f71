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
#pragma once

#include <cstddef>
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

class Reader {
 public:
  explicit Reader(std::string_view text, int max_depth = kDefaultMaxDepth)
      : text_(text), remaining_depth_(max_depth + 1) {}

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
  // Reads past one whole value (still bounded in depth).
  Status skip_value();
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
  // After '[' or an element: true when an element follows, false after ']'.
  Result<bool> next_element(bool first);

  // Only white space may remain; otherwise "trailing characters".
  Status finish();

  size_t position() const { return pos_; }
  // Moves to byte `pos`, the first byte of a value this text holds: how a
  // record whose tag may follow its fields comes back to a field's value.
  void seek(size_t pos) { pos_ = pos; }
  std::string_view text() const { return text_; }

 private:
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
  std::vector<Value> scratch_items_;
  std::vector<Object::value_type> scratch_members_;
};

}  // namespace quendal::json
