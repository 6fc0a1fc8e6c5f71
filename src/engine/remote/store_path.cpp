// Store paths and their encoding for the request line.
#include "engine/remote/store_path.h"

namespace quendal::remote {
namespace {

// Joins a prefix and a name into one slash-separated path, and percent-encodes such a path byte by
// byte. object_path passes both texts through append_segments into the same string, so a separator
// is added only before a non-empty piece that follows another: "a/" and "/b" give "a/b".
void append_segments(std::string_view text, std::string& out) {
  while (!text.empty()) {
    size_t cut = text.find('/');
    std::string_view piece = text.substr(0, cut);
    if (!piece.empty()) {
      if (!out.empty()) out.push_back('/');
      out.append(piece);
    }
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string object_path(std::string_view prefix, std::string_view name) {
  std::string out;
  append_segments(prefix, out);
  append_segments(name, out);
  return out;
}

std::string encode_store_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // The unsigned type keeps bytes from 0x80 up from turning negative and indexing kHex out of
  // range; byte 0xC3 becomes "%C3".
  for (unsigned char c : path) {
    if (c == '/' || unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace quendal::remote
