// A quick validating pass over a JSON object held in memory, for callers
// that need only its top-level members (where each value lies, not what
// it is) and the verdict that the text is well-formed.
//
// It is a shortcut for the Reader, never a second judge: it answers "valid"
// only for texts the Reader reads without error under the same depth bound,
// and "doubt" for everything else, including texts that are valid but that
// it does not settle itself (a member name with an escape, a number whose
// conversion might overflow, nesting beyond its own stack). A caller that
// meets a doubt runs the Reader, which gives the verdict and the exact
// error. So every accepted and refused text, and every error message, is
// the Reader's.
//
// It is one tight loop over the bytes with no allocation and no Result per
// token: puts validate every payload this way, and the Reader's
// per-token calls were a third of a put's time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json_reader.h"

namespace quendal::json {

// One member of the top-level object, in the order of the text.
struct QuickMember {
  // The bytes between the name's quotes: valid UTF-8 without escapes, so
  // they are the name itself.
  std::string_view name;
  // The value's bytes, from its first byte to one past its last (white
  // space around it is not included).
  size_t value_begin = 0;
  size_t value_end = 0;
  // The value is a string holding no escape, so its bytes between the
  // quotes are its value.
  bool plain_string = false;
};

class QuickObjectScan {
 public:
  enum class Step { Member, End, Doubt };

  explicit QuickObjectScan(std::string_view text, int max_depth = kDefaultMaxDepth)
      : text_(text), max_depth_(max_depth) {}

  // The next top-level member into `out`; End once the object closed and
  // only white space followed it; Doubt when the text is not an object, is
  // malformed, or is beyond what this pass settles. After End or Doubt,
  // every later call gives the same.
  Step next(QuickMember& out);
  // Once next gave End: the position of the top-level '}'.
  size_t close() const { return close_; }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  Step doubt();
  Step finish(size_t close);

  std::string_view text_;
  int max_depth_;
  // The position after the last member (or after the '{'), kNone before
  // the '{' was read.
  size_t pos_ = kNone;
  size_t close_ = 0;
  bool done_ = false;
  bool doubt_ = false;
};

}  // namespace quendal::json
