// Materialized view definitions: what CREATE MATERIALIZED VIEW records so
// that REFRESH can run the same query again. A definition lives in memory
// only (it is neither logged nor written to the snapshot); the view's
// rows are ordinary nodes of the collection named after the view, logged
// as puts, so after a reopen the rows are there and the definition is not.
// The Database holds the map; the view statements (statements/views.h)
// fill and read it.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quendal {

struct MaterializedView {
  std::string query;  // the query as written after AS
  bool autoindex = false;
  // The label of the first MATCH node pattern of the query; empty when
  // the query has none.
  std::string source;
};

using ViewMap = std::map<std::string, MaterializedView, std::less<>>;

// The definition stored under `name` (exact match), or null.
inline const MaterializedView* find_materialized_view(const ViewMap& views, std::string_view name) {
  auto it = views.find(name);
  return it == views.end() ? nullptr : &it->second;
}

}  // namespace quendal
