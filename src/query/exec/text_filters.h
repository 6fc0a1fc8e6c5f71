// The text steps of the pipeline and their scores. `SearchFilter` keeps the
// nodes that their collection's search index finds for a query (as the
// first step of its pipeline it starts from every node); `Bm25Filter`
// keeps, in list order, the nodes whose BM25 score for a query exceeds the
// step's bound. Both are also decided node by node under NOT and OR:
// `TextConditions` holds, for one run of a predicate filter, each step's
// candidate sets (per collection) and passing sets, computed once.
//
// `bm25_score_maps` scores each distinct (field, query) of a run's BM25
// leaves once and keeps every scored node; a field without an index gets
// no map (its leaves read 0).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "query/exec/pipeline.h"
#include "query/plan/score_expr.h"
#include "query/exec/score_maps.h"

namespace quendal::query {

class TextConditions {
 public:
  TextConditions(const StoreView& db, std::optional<uint64_t> scope);
  bool accepts(const Step::SearchFilter& step, uint64_t id);
  bool accepts(const Step::Bm25Filter& step, uint64_t id);

 private:
  const std::unordered_set<uint64_t>& search_set(const Step::SearchFilter& step,
                                                 std::string_view collection);
  const StoreView& db_;
  std::optional<std::string> scope_name_;
  std::map<std::pair<const void*, std::string>, std::unordered_set<uint64_t>, std::less<>> search_;
  // The set of the last (step, collection) asked for: runs of nodes of one
  // collection skip the map.
  const void* last_step_ = nullptr;
  uint32_t last_collection_ = 0;
  const std::unordered_set<uint64_t>* last_set_ = nullptr;
  std::map<const void*, std::unordered_set<uint64_t>> bm25_;
};

void filter_by_search(Pipeline& p, const Step::SearchFilter& step);
void filter_by_bm25(Pipeline& p, const Step::Bm25Filter& step);

// When `step`, right after a collection source, can be answered from a
// text index: the members of the collection among the index's candidates
// (a superset of what the step keeps; exactly it for `exact`), so that the
// source need not list every member. None otherwise.
struct TextSource {
  std::vector<uint64_t> ids;
  bool exact = false;
};
std::optional<TextSource> text_source_candidates(const StoreView& db, uint64_t collection_hash,
                                                 const Step& step);

Bm25ScoreMaps bm25_score_maps(const StoreView& db, const Bm25TermSet& terms);
// The maps of every BM25 leaf of the expressions.
Bm25ScoreMaps bm25_score_maps_of(const StoreView& db, std::span<const ScoreExpr* const> exprs);

// SEARCH_SCORE of a node: scored by the first search index holding it, 0
// when none does.
double search_score_of(const StoreView& db, std::string_view query, uint64_t node);

}  // namespace quendal::query
