// The rows of a plain query that neither groups nor aggregates: one row per
// node id of the pipeline's output, holding the node's slug, the projected
// columns (or the whole payload for SELECT *) and the node's id. Ids whose
// node has vanished give no row. A column is stored under the output name
// of its item, and of two items with one name the later one wins.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "query/rows/hit_record.h"
#include "query/plan/score_expr.h"
#include "query/plan/step.h"
#include "query/exec/score_maps.h"

namespace quendal {
class StoreView;
}

namespace quendal::query {

// Rows for select lists of plain member names only (no "__", "->", "*",
// "(" or ")" in any item): each column is the top-level member of that
// name, left out when the node lacks it.
HitRecords plain_field_rows(const StoreView& db, std::span<const uint64_t> ids,
                            std::span<const std::string> items);

// The general rows: `items` null for SELECT * (the whole payload, plus one
// float column per score entry when there are any); otherwise each item's
// value by `eval_projection_item`, then the score entries, each evaluated
// over the stored payload.
HitRecords scored_rows(const StoreView& db, std::span<const uint64_t> ids,
                       const std::vector<std::string>* items,
                       const std::vector<std::pair<ScoreExpr, std::string>>* scores,
                       const Bm25ScoreMaps& bm25, const VectorScoreMaps& vectors);

// The text forms of the two row kinds above: the rows of SELECT * without
// scores, and of plain member names, with HitRecord::text holding what
// writing the value rows would give, byte for byte.
HitRecords whole_payload_text_rows(const StoreView& db, std::span<const uint64_t> ids);
HitRecords plain_field_text_rows(const StoreView& db, std::span<const uint64_t> ids,
                                 std::span<const std::string> items);

// DISTINCT: keeps the first row of each key text of the payload
// (common/json_key.h: numbers by value, so {"a":3} and {"a":3.0} are one
// row; a row without payload counts as null); slugs and ids play no part.
void dedup_rows_by_json(HitRecords& rows);

// Adds the stored vectors of the collection's declared vector columns to
// the object rows (only the columns among `items` when items are given),
// each as an array of floats, replacing a member of that name. The
// collection is the plan's first Collection step, or else its WhereEq on
// `_collection` with a text value (the form a plan takes when it starts
// with a vector or spatial condition); without either nothing changes.
void attach_vector_columns(const StoreView& db, HitRecords& rows, const std::vector<std::string>* items,
                           std::span<const Step> plan);

}  // namespace quendal::query
