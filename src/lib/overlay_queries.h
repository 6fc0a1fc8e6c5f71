// What a paged handle needs before it answers a query over its overlay
// (the mapped topology files under the in-memory maps) without loading the
// files. The node lookups, the collection member lists, the field indexes
// and the adjacency lists (lib/edge_overlay.cpp) see both layers, so
// sources, field filters, LIKE, graph steps, shortest paths, several-source
// queries, grouping, sorting and slicing answer as after a load. The text
// indexes and the HNSW graphs are brought up over the merged view first
// (Database::ready_overlay_indexes) for the steps that read them. The
// spatial steps test payloads while the grid waits for the load, and
// MATCH's distance filter reads the files' summaries. SHOW loads the files.
#pragma once

#include "sql/select_query.h"

namespace quendal {

struct OverlayNeeds {
  // Some step reads the text indexes (BM25, SEARCH, score expressions).
  bool text = false;
  // Some step reads the HNSW graphs or the vectors' scores.
  bool vectors = false;
};

// What every step of `query` (sub-plans included) needs of the overlay.
OverlayNeeds overlay_needs(const sql::SelectQuery& query);

}  // namespace quendal
