// VectorNear, SortByVector and the vector score maps.
#include "query/exec/vector_steps.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <unordered_set>

#include "query/exec/robust_sort.h"
#include "query/exec/score_eval.h"
#include "vector/distance_kernels.h"
#include "vector/hnsw_search.h"
#include "vector/vector_rows.h"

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

// The k nearest of the candidates offered, by ascending distance, NaN
// distances last, then by the order of offering: a strict total order, so
// the bounded heap keeps exactly the first k of the full sorted list.
class NearestK {
 public:
  NearestK(uint64_t k, size_t candidates) : k_(std::min<uint64_t>(k, candidates)) { heap_.reserve(k_); }

  void offer(float dist, uint64_t id) {
    Ranked r{dist, order_++, id};
    if (heap_.size() < k_) {
      heap_.push_back(r);
      std::push_heap(heap_.begin(), heap_.end(), before);
    } else if (k_ > 0 && before(r, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), before);
      heap_.back() = r;
      std::push_heap(heap_.begin(), heap_.end(), before);
    }
  }

  // The kept ids, nearest first, become the list.
  void finish(std::vector<uint64_t>& list) {
    std::sort_heap(heap_.begin(), heap_.end(), before);
    list.resize(heap_.size());
    for (size_t i = 0; i < heap_.size(); ++i) list[i] = heap_[i].id;
  }

 private:
  struct Ranked {
    float dist;
    uint64_t order;
    uint64_t id;
  };
  static bool before(const Ranked& a, const Ranked& b) {
    bool an = std::isnan(a.dist), bn = std::isnan(b.dist);
    if (an != bn) return bn;
    if (!an && a.dist != b.dist) return a.dist < b.dist;
    return a.order < b.order;
  }

  uint64_t k_;
  uint64_t order_ = 0;
  std::vector<Ranked> heap_;
};

// Calls visit(i, distance) for every row of the image, in row order, with
// the distance between the row and the query under metric M. Hot loop:
// four rows at a time, each distance with the single kernel's bits.
template <VectorMetric M, typename Visit>
void scan_rows(const VectorRows& rows, std::span<const float> query, Visit&& visit) {
  size_t n = std::min(query.size(), rows.dim);
  size_t i = 0;
  for (; i + 4 <= rows.n; i += 4) {
    const float* b[4] = {rows.vec(i), rows.vec(i + 1), rows.vec(i + 2), rows.vec(i + 3)};
    float d[4];
    distance_n_x4<M>(query.data(), b, n, d);
    for (size_t j = 0; j < 4; ++j) visit(i + j, d[j]);
  }
  for (; i < rows.n; ++i) visit(i, distance_n<M>(query.data(), rows.vec(i), n));
}

void near_exhaustive(std::vector<uint64_t>& list, const VectorStore& store, VectorMetric metric,
                     std::span<const float> query, uint64_t k) {
  NearestK best(k, store.size());
  if (std::shared_ptr<const VectorRows> rows = vector_rows_of(store)) {
    with_metric(metric, [&]<VectorMetric M>() {
      scan_rows<M>(*rows, query, [&](size_t i, float d) { best.offer(d, rows->ids[i]); });
    });
  } else {
    store.for_each([&](NodeId id, const std::vector<float>& v) {
      best.offer(quendal::vector_distance(metric, v, query), id);
    });
  }
  best.finish(list);
}

void near_narrowing(std::vector<uint64_t>& list, const VectorStore& store, VectorMetric metric,
                    std::span<const float> query, uint64_t k) {
  std::unordered_set<uint64_t> seen;
  NearestK best(k, list.size());
  for (uint64_t id : list) {
    if (!seen.insert(id).second) continue;
    if (const std::vector<float>* v = store.find(id)) best.offer(quendal::vector_distance(metric, *v, query), id);
  }
  best.finish(list);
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
    auto keep = [&](NodeId id, float d) {
      float value = d;
      switch (term.metric) {
        case VectorMetric::Cosine: value = 1.0f - d; break;
        case VectorMetric::L2: break;
        case VectorMetric::Dot: value = -d; break;
        case VectorMetric::L1: break;
      }
      values.emplace(id, value);
    };
    if (std::shared_ptr<const VectorRows> rows = vector_rows_of(store->second)) {
      with_metric(term.metric, [&]<VectorMetric M>() {
        scan_rows<M>(*rows, term.query, [&](size_t i, float d) { keep(rows->ids[i], d); });
      });
      continue;
    }
    // Hot loop: one kernel call per stored vector.
    store->second.for_each([&](NodeId id, const std::vector<float>& v) {
      keep(id, quendal::vector_distance(term.metric, term.query, v));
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
