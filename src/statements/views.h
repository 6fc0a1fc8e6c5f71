// The work of the materialized view statements beyond recording a
// definition (lib/view_map.h): the indexes AUTOINDEX declares on a view's
// collection.
#pragma once

#include <string_view>

#include "lib/view_map.h"

namespace quendal {

class Database;

// Declares and builds, on the view's collection, a bm25 index per text
// member and a spatial index per geometry member of the view's first node
// (names starting with "_" and "id" left out), then an hnsw index per
// vector column of the source's schema. A declaration the collection did
// not hold is logged as CreateIndex first; a failing build is passed over.
void autoindex_view(Database& db, std::string_view view, std::string_view source);

}  // namespace quendal
