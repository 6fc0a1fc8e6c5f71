// VectorNear, SortByVector and the vector score maps.
#include "query/exec/vector_steps.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <unordered_set>

#include "query/exec/robust_sort.h"
#include "query/exec/score_eval.h"
#include "vector/distance_kernels.h"
#include "vector/hnsw_search.h"

namespace quendal::query {
namespace {

struct Candidate {
  uint64_t id;
  float dist;
};

// Ascending distance, a NaN comparing Equal to everything; stable.
void sort_by_distance(std::vector<Candidate>& c) {
  robust_stable_sort(c, [](const Candidate& a, const Candidate& b) {
    return a.dist < b.dist ? Ordering::Less : b.dist < a.dist ? Ordering::Greater : Ordering::Equal;
  });
}

// The first k candidates by ascending distance become the list. A strict
// total order (NaN distances last, then the order of gathering) lets the
// standard selection pick them without sorting the rest.
void keep_nearest(std::vector<uint64_t>& list, std::vector<Candidate>& c, uint64_t k) {
  size_t n = std::min<uint64_t>(k, c.size());
  std::vector<std::pair<Candidate, size_t>> ranked(c.size());
  for (size_t i = 0; i < c.size(); ++i) ranked[i] = {c[i], i};
  auto before = [](const std::pair<Candidate, size_t>& a, const std::pair<Candidate, size_t>& b) {
    bool an = std::isnan(a.first.dist), bn = std::isnan(b.first.dist);
    if (an != bn) return bn;
    if (!an && a.first.dist != b.first.dist) return a.first.dist < b.first.dist;
    return a.second < b.second;
  };
  if (n < ranked.size()) std::nth_element(ranked.begin(), ranked.begin() + n, ranked.end(), before);
  std::sort(ranked.begin(), ranked.begin() + n, before);
  list.resize(n);
  for (size_t i = 0; i < n; ++i) list[i] = ranked[i].first.id;
}

void near_exhaustive(std::vector<uint64_t>& list, const VectorStore& store, VectorMetric metric,
                     std::span<const float> query, uint64_t k) {
  std::vector<Candidate> c;
  c.reserve(store.size());
  store.for_each([&](NodeId id, const std::vector<float>& v) {
    c.push_back({id, quendal::vector_distance(metric, v, query)});
  });
  keep_nearest(list, c, k);
}

void near_narrowing(std::vector<uint64_t>& list, const VectorStore& store, VectorMetric metric,
                    std::span<const float> query, uint64_t k) {
  std::unordered_set<uint64_t> seen;
  std::vector<Candidate> c;
  for (uint64_t id : list) {
    if (!seen.insert(id).second) continue;
    if (const std::vector<float>* v = store.find(id))
      c.push_back({id, quendal::vector_distance(metric, *v, query)});
  }
  keep_nearest(list, c, k);
}

}  // namespace

void vector_near(std::vector<uint64_t>& list, bool first, const VectorField& field,
                 const Step::VectorNear& step) {
  if (!field.store) {
    list.clear();
    return;
  }
  if (!first) return near_narrowing(list, *field.store, field.metric, step.query, step.k);
  if (field.graph) {
    list = hnsw_knn(*field.graph, *field.store, field.metric, step.query, step.k, field.ef_search);
    if (!list.empty()) return;
  }
  near_exhaustive(list, *field.store, field.metric, step.query, step.k);
}

void sort_by_vector(std::vector<uint64_t>& list, const VectorStore* store, const Step::SortByVector& step) {
  if (!store) return;
  std::vector<Candidate> c(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const std::vector<float>* v = store->find(list[i]);
    c[i] = {list[i], v ? quendal::vector_distance(step.metric, *v, step.query) : FLT_MAX};
  }
  sort_by_distance(c);
  for (size_t i = 0; i < c.size(); ++i) list[i] = c[i].id;
}

VectorScoreMaps vector_score_maps(const VectorStores& stores, const VectorTermSet& terms) {
  VectorScoreMaps maps;
  for (const VectorTermKey& term : terms) {
    auto store = stores.find(term.field);
    if (store == stores.end()) continue;
    std::unordered_map<uint64_t, float>& values = maps[term];
    values.reserve(store->second.size());
    // Hot loop: one kernel call per stored vector.
    store->second.for_each([&](NodeId id, const std::vector<float>& v) {
      float d = quendal::vector_distance(term.metric, term.query, v);
      float value = d;
      switch (term.metric) {
        case VectorMetric::Cosine: value = 1.0f - d; break;
        case VectorMetric::L2: break;
        case VectorMetric::Dot: value = -d; break;
        case VectorMetric::L1: break;
      }
      values.emplace(id, value);
    });
  }
  return maps;
}

VectorScoreMaps vector_score_maps(const VectorStores& stores,
                                  const std::vector<std::pair<ScoreExpr, std::string>>& items) {
  VectorTermSet terms;
  for (const auto& item : items) collect_vector_terms(item.first, terms);
  if (terms.empty()) return {};
  return vector_score_maps(stores, terms);
}

}  // namespace quendal::query
