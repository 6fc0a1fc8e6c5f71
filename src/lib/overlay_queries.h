// Which queries a paged handle answers over its overlay (the mapped
// topology files under the in-memory maps) without loading the files.
// The node lookups, the collection member lists and the field indexes see
// both layers, and so do the adjacency lists (lib/edge_overlay.cpp), so a
// step plan made of sources, field filters, grouping, sorting and slicing,
// and a MATCH query, answer as after a load. What reads more (the spatial
// summaries, the text, vector and spatial indexes the open builds only
// after a load) makes the query load the files first; so do shortest
// paths and several-source queries. SHOW and the statements have their
// own rules (lib/show.cpp, lib/overlay_statements.h).
#pragma once

#include <span>

#include "sql/select_query.h"

namespace quendal {

// Whether every step of `query` (sub-plans included) answers over the
// overlay.
bool overlay_answers(const sql::SelectQuery& query);
// The same for a bare step plan (a DELETE's, an UPDATE's, a MATCH ...
// INSERT's).
bool overlay_answers(std::span<const query::Step> plan);

}  // namespace quendal
