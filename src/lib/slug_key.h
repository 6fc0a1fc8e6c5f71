// The `_key` of a slug: the part after its first "/", or the whole slug
// when it has none ("users/u1" gives "u1", "a/b/c" gives "b/c"). Put
// stamps it into payloads, and every row that shows `_key` without reading
// a payload derives it here, so the two can never disagree.
#pragma once

#include <string_view>

namespace quendal {

inline std::string_view slug_key(std::string_view slug) {
  size_t slash = slug.find('/');
  return slash == std::string_view::npos ? slug : slug.substr(slash + 1);
}

}  // namespace quendal
