// What a paged handle needs before it answers a query over its overlay
// (the mapped topology files under the in-memory maps) without loading the
// files. The node lookups, the collection member lists, the field indexes
// and the adjacency lists (persist/edge_overlay.cpp) see both layers, so
// sources, field filters, LIKE (narrowed by a declared trigram index once
// the text indexes are up), graph steps, shortest paths, several-source
// queries, grouping, sorting and slicing answer as after a load. The text
// indexes, the HNSW graphs and the spatial grid are brought up over the
// merged view first (Database::ready_overlay_indexes) for the steps that
// read them; MATCH's distance filter reads the summaries of both layers.
// SHOW and the statements have their own rules (lib/show.cpp,
// persist/overlay_statements.h).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "sql/select_query.h"

namespace quendal {
namespace schema {
class SchemaMap;
}

struct OverlayNeeds {
  // Some step reads the text indexes (BM25, SEARCH, score expressions).
  bool text = false;
  // Some step reads the HNSW graphs or the vectors' scores.
  bool vectors = false;
  // Some step may answer from the spatial grid.
  bool spatial = false;
  // The fields LIKE and ILIKE steps filter on: a trigram index on one of
  // them narrows its step once the text indexes are up (needs_text).
  std::vector<std::string> like_fields = {};
};

// What every step of `query` (sub-plans included) needs of the overlay.
OverlayNeeds overlay_needs(const sql::SelectQuery& query);
// What a statement's bare step plan (a DELETE's, an UPDATE's, a MATCH ...
// INSERT's) needs of the overlay.
OverlayNeeds overlay_needs(std::span<const query::Step> plan);
// Whether a statement's bare step plan (a DELETE's, an UPDATE's, a
// MATCH ... INSERT's) runs over the overlay as it is: one that reads no
// index the overlay builds first. (A statement writes nodes, which the
// overlay takes only while no text index exists.)
bool overlay_answers(std::span<const query::Step> plan);
// Whether `needs` asks for the text indexes: some step reads them, or a
// LIKE filters a field some schema declares a trigram index on.
bool needs_text(const OverlayNeeds& needs, const schema::SchemaMap& schemas);

}  // namespace quendal
