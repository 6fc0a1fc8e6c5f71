// Bytes shown as spaced upper-case hex pairs ("51 44 0A"), so that the
// format tests can state an expected file image as readable text and a
// failing comparison points at the byte that differs.
#pragma once

#include <string>
#include <string_view>

namespace quendal::test_support {

inline std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace quendal::test_support
