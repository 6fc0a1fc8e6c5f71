// IndexHint, the declared indexes of one collection: per index kind the
// fields declared with it, in declaration order, and the build records of
// the B-tree, GIN and BM25 indexes ("btree:price" -> 1), which the open
// reads to decide which declared indexes it must rebuild.
//
// The record holds no index names: a declared index is known by its kind
// and its field (for search, its field list). The declaring statements keep
// each list free of repeats; nothing else enforces it, and the reader keeps
// whatever it is given.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quendal::schema {

struct IndexHint {
  std::vector<std::string> hash;      // USING hash
  std::vector<std::string> range;     // USING btree
  std::vector<std::string> fulltext;  // USING gin and USING gist
  std::vector<std::string> bm25;      // USING bm25
  std::vector<std::string> spatial;   // USING spatial
  std::vector<std::string> vector;    // USING hnsw
  // One entry per USING search declaration: its fields in written order.
  std::vector<std::vector<std::string>> search;
  // "btree:price" -> 1, "gin:title" -> 3, "bm25:body" -> 1.
  std::map<std::string, uint32_t, std::less<>> build_versions;

  friend bool operator==(const IndexHint&, const IndexHint&) = default;
};

// The record of a new table: hash holds `_key`, everything else is empty.
IndexHint new_index_hint();

// Whether `list` holds a text equal to `name` (byte for byte).
bool string_list_contains(std::string_view name, const std::vector<std::string>& list);

// The build versions recorded for each kind word.
inline constexpr uint32_t kBtreeBuildVersion = 1;
inline constexpr uint32_t kGinBuildVersion = 3;
inline constexpr uint32_t kBm25BuildVersion = 1;

}  // namespace quendal::schema
