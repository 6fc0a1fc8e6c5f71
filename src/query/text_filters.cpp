// Text steps over the working list; the indexes are read through the
// Database, which brings a stale index up to date first.
#include "query/text_filters.h"

#include <algorithm>
#include <cmath>

#include "bm25/bm25_index.h"
#include "lib/database.h"
#include "query/like_filter.h"
#include "query/score_eval.h"
#include "search/search_lookup.h"
#include "search/search_score.h"

namespace quendal::query {

// Decides which nodes satisfy a search or BM25 step, and turns such steps into candidate ids or
// score maps. TextConditions evaluates a step once into a set of passing ids and then answers each
// node with a set probe; the two filter functions run the working list through it. Its caches are
// keyed by the address of the step, so an object must not be used after a step it has seen is gone
// or changed. text_source_candidates builds a starting list for one collection instead of
// filtering an existing one.
TextConditions::TextConditions(const Database& db, std::optional<uint64_t> scope) : db_(db) {
  if (scope)
    if (auto name = db.collection_name(*scope)) scope_name_ = std::string(*name);
}

const std::unordered_set<uint64_t>& TextConditions::search_set(const Step::SearchFilter& step,
                                                               std::string_view collection) {
  auto key = std::make_pair(static_cast<const void*>(&step), std::string(collection));
  auto it = search_.find(key);
  if (it != search_.end()) return it->second;
  std::unordered_set<uint64_t> set;
  // A collection without a search index gets an empty set, which is cached like any other, so its
  // nodes are all rejected and the index is not asked for again.
  if (const SearchIndex* index = db_.search_index(collection)) {
    for (uint64_t id : search_candidates(*index, step.query, step.typo)) set.insert(id);
  }
  return search_.emplace(std::move(key), std::move(set)).first->second;
}

bool TextConditions::accepts(const Step::SearchFilter& step, uint64_t id) {
  // With a scope every node is judged by it: the set is probed before the
  // node is resolved, so a node outside it costs one probe.
  if (scope_name_) {
    if (last_step_ != &step || last_set_ == nullptr) {
      last_set_ = &search_set(step, *scope_name_);
      last_step_ = &step;
    }
    return last_set_->count(id) != 0 && db_.resolve_node(id) != nullptr;
  }
  const NodeData* node = db_.resolve_node(id);
  if (node == nullptr) return false;
  // The last set is reused while step and collection stay the same, which spares building a string
  // key per node: nodes from collections A, A, B call search_set twice, not three times.
  if (last_step_ != &step || last_set_ == nullptr || last_collection_ != node->collection) {
    last_set_ = &search_set(step, db_.collection_of(*node));
    last_step_ = &step;
    last_collection_ = node->collection;
  }
  return last_set_->count(id) != 0;
}

// The whole query is scored on the first call for a step. The comparison is strict, so a node
// scoring exactly min_score is rejected, and a field without an index rejects every node.
bool TextConditions::accepts(const Step::Bm25Filter& step, uint64_t id) {
  auto it = bm25_.find(&step);
  if (it == bm25_.end()) {
    std::unordered_set<uint64_t> passing;
    if (const Bm25Index* index = db_.bm25_index(step.field)) {
      for (const auto& [node, score] : index->score_query(step.query))
        if (score > step.min_score) passing.insert(node);
    }
    it = bm25_.emplace(&step, std::move(passing)).first;
  }
  return it->second.count(id) != 0;
}

void filter_by_search(Pipeline& p, const Step::SearchFilter& step) {
  // Without a list from an earlier step, filtering starts from all slugs.
  if (!p.list_set) p.list = p.db.all_slugs();
  TextConditions conditions(p.db, p.scope);
  std::erase_if(p.list, [&](uint64_t id) { return !conditions.accepts(step, id); });
}

void filter_by_bm25(Pipeline& p, const Step::Bm25Filter& step) {
  if (!p.list_set) p.list = p.db.all_slugs();
  TextConditions conditions(p.db, p.scope);
  std::erase_if(p.list, [&](uint64_t id) { return !conditions.accepts(step, id); });
}

std::optional<TextSource> text_source_candidates(const Database& db, uint64_t collection_hash,
                                                 const Step& step) {
  TextSource out;
  std::vector<uint64_t> candidates;
  if (const auto* like = std::get_if<Step::Like>(&step.kind)) {
    auto ids = like_index_candidates(db, *like);
    // An empty optional means the step cannot act as a source, while an engaged but empty result
    // means it can and found nothing.
    if (!ids) return std::nullopt;
    candidates = std::move(*ids);
  } else if (const auto* search = std::get_if<Step::SearchFilter>(&step.kind)) {
    auto name = db.collection_name(collection_hash);
    if (!name) return std::nullopt;
    if (const SearchIndex* index = db.search_index(*name))
      candidates = search_candidates(*index, search->query, search->typo);
    out.exact = true;
  } else {
    return std::nullopt;
  }
  // Candidates may no longer resolve or may belong to another collection, so each one is checked
  // before it enters the result.
  for (uint64_t id : candidates) {
    const NodeData* node = db.resolve_node(id);
    if (node != nullptr && db.collection_hash_of(*node) == collection_hash) out.ids.push_back(id);
  }
  return out;
}

Bm25ScoreMaps bm25_score_maps(const Database& db, const Bm25TermSet& terms) {
  Bm25ScoreMaps maps;
  for (const Bm25TermKey& term : terms) {
    const Bm25Index* index = db.bm25_index(term.field);
    // The term gets no entry at all, so readers of the maps must cope with a missing key.
    if (index == nullptr) continue;
    Bm25Ranked ranked = index->score_query(term.query);
    std::unordered_map<uint64_t, double> scores(ranked.begin(), ranked.end());
    maps.emplace(term, std::move(scores));
  }
  return maps;
}

Bm25ScoreMaps bm25_score_maps_of(const Database& db, std::span<const ScoreExpr* const> exprs) {
  Bm25TermSet terms;
  for (const ScoreExpr* e : exprs) collect_bm25_terms(*e, terms);
  // Expressions without BM25 terms never touch an index.
  if (terms.empty()) return {};
  return bm25_score_maps(db, terms);
}

double search_score_of(const Database& db, std::string_view query, uint64_t node) {
  auto record = db.search_record_of(node);
  // A node without a search record scores zero rather than failing.
  if (!record) return 0.0;
  return search_score_record(*record->first, query, record->second);
}

}  // namespace quendal::query
