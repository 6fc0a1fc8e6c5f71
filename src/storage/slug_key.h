// The `_key` of a slug: the part after its first "/", or the whole slug
// when it has none ("users/u1" gives "u1", "a/b/c" gives "b/c"). Put
// stamps it into payloads, and every row that shows `_key` without reading
// a payload derives it here, so the two can never disagree.
#pragma once

#include <optional>
#include <string_view>

namespace quendal {

inline std::string_view slug_key(std::string_view slug) {
  size_t slash = slug.find('/');
  return slash == std::string_view::npos ? slug : slug.substr(slash + 1);
}

// Whether a member of `collection` stored under `slug` is odd: its slug is
// not the collection's name, "/" and its `_key` (none when `_key` is not a
// string). A collection with odd members answers `_key` lookups by a scan.
inline bool is_odd_key(std::string_view slug, std::string_view collection, std::optional<std::string_view> key) {
  if (!key) return true;
  return slug.size() != collection.size() + 1 + key->size() || !slug.starts_with(collection) ||
         slug[collection.size()] != '/' || !slug.ends_with(*key);
}

}  // namespace quendal
