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

// Calls visit(id, distance) for every vector of the store, in its order
// of iteration, with the distance between the vector and the query under
// metric M. Hot loop: a store whose vectors are all rows is read row after
// row, four at a time, each distance with the single kernel's bits; a
// Cosine scan over whole rows sums only the dot products against the kept
// norms (one pass over the field, whatever the number of nodes).
template <VectorMetric M, typename Visit>
void scan_store(const VectorStore& store, std::span<const float> query, Visit&& visit) {
  if (!store.uniform()) {
    store.for_each([&](NodeId id, std::span<const float> v) { visit(id, distance<M>(v, query)); });
    return;
  }
  const size_t rows = store.rows();
  const NodeId* ids = store.row_ids();
  const size_t n = std::min(query.size(), store.width());
  const float* q = query.data();
  const float* norms = nullptr;
  float qnorm = 0.0f;
  if constexpr (M == VectorMetric::Cosine) {
    if (n == store.width() && store.norms_current()) {
      norms = store.norms();
      qnorm = vector_norm_n(q, n);
    }
  }
  size_t i = 0;
  for (; i + 4 <= rows; i += 4) {
    const float* b[4] = {store.row(i), store.row(i + 1), store.row(i + 2), store.row(i + 3)};
    float d[4];
    if (norms) cosine_normed_x4(q, qnorm, b, norms + i, n, d);
    else distance_n_x4<M>(q, b, n, d);
    for (size_t j = 0; j < 4; ++j) visit(ids[i + j], d[j]);
  }
  for (; i < rows; ++i)
    visit(ids[i], norms ? cosine_normed(q, qnorm, store.row(i), norms[i], n) : distance_n<M>(q, store.row(i), n));
}

// The distance from the query to each listed node's vector, under metric
// M: visit(i, distance) for list[i], in list order, with no distance for a
// node without a vector. The same bits as vector_distance(M, vector,
// query). Hot loop: a list in the order of the store's rows (nodes and
// vectors stored in the same order) finds each row by trying the one after
// the last, without a lookup; rows are measured four at a time, and a
// Cosine distance to a whole row sums only the dot product against the
// kept norms.
template <VectorMetric M, typename Visit>
void list_distances(const VectorStore& store, std::span<const float> query, const std::vector<uint64_t>& list,
                    Visit&& visit) {
  const size_t rows = store.rows();
  const size_t width = store.width();
  const NodeId* ids = store.row_ids();
  const bool whole = query.size() >= width;
  const float* norms = nullptr;
  float qnorm = 0.0f;
  if constexpr (M == VectorMetric::Cosine) {
    if (whole && store.norms_current()) {
      norms = store.norms();
      qnorm = vector_norm_n(query.data(), width);
    }
  }
  // Up to four listed nodes whose vectors are rows, measured together.
  size_t pending_at[4];
  uint32_t pending_row[4];
  size_t pending = 0;
  auto flush = [&] {
    if (pending == 0) return;
    const float* b[4];
    float nb[4];
    for (size_t j = 0; j < 4; ++j) {
      uint32_t r = pending_row[j < pending ? j : 0];
      b[j] = store.row(r);
      nb[j] = norms ? norms[r] : 0.0f;
    }
    float d[4];
    size_t n = std::min(query.size(), width);
    if (norms) cosine_normed_x4(query.data(), qnorm, b, nb, n, d);
    else distance_n_x4<M>(query.data(), b, n, d);
    for (size_t j = 0; j < pending; ++j) visit(pending_at[j], std::optional<float>(d[j]));
    pending = 0;
  };
  constexpr size_t kAhead = 8;
  size_t next_row = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const uint64_t id = list[i];
    const uint32_t* found = nullptr;
    uint32_t guess = uint32_t(next_row);
    if (next_row < rows && ids[next_row] == id) {
      found = &guess;
    } else {
      if (i + kAhead < list.size()) store.prefetch(list[i + kAhead]);
      found = store.row_of(id);
    }
    if (found && whole) {
      next_row = size_t(*found) + 1;
      pending_at[pending] = i;
      pending_row[pending] = *found;
      if (++pending == 4) flush();
      continue;
    }
    // A vector of another length, or a query shorter than the rows: one
    // distance over the common prefix, in list order with the rest.
    flush();
    VectorPtr v = store.find(id);
    visit(i, v ? std::optional<float>(distance<M>(*v, query)) : std::nullopt);
  }
  flush();
}

// The value a score leaf of `metric` reads for a distance d.
float score_value(VectorMetric metric, float d) {
  switch (metric) {
    case VectorMetric::Cosine: return 1.0f - d;
    case VectorMetric::L2: return d;
    case VectorMetric::Dot: return -d;
    case VectorMetric::L1: return d;
  }
  return d;
}

void near_exhaustive(std::vector<uint64_t>& list, const VectorStore& store, VectorMetric metric,
                     std::span<const float> query, uint64_t k) {
  NearestK best(k, store.size());
  with_metric(metric, [&]<VectorMetric M>() {
    scan_store<M>(store, query, [&](NodeId id, float d) { best.offer(d, id); });
  });
  best.finish(list);
}

void near_narrowing(std::vector<uint64_t>& list, const VectorStore& store, VectorMetric metric,
                    std::span<const float> query, uint64_t k) {
  std::unordered_set<uint64_t> seen;
  NearestK best(k, list.size());
  for (uint64_t id : list) {
    if (!seen.insert(id).second) continue;
    if (VectorPtr v = store.find(id)) best.offer(quendal::vector_distance(metric, *v, query), id);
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

void sort_by_vector(std::vector<uint64_t>& list, const VectorStore* store, const Step::SortByVector& step,
                    std::optional<uint64_t> limit) {
  if (!store) return;
  std::vector<Candidate> c(list.size());
  bool nan = false;
  with_metric(step.metric, [&]<VectorMetric M>() {
    list_distances<M>(*store, step.query, list, [&](size_t i, std::optional<float> d) {
      c[i] = {list[i], d ? *d : FLT_MAX};
      nan = nan || std::isnan(c[i].dist);
    });
  });
  // Without a NaN the order is total, and the first `limit` of the stable
  // sort are the `limit` nearest with ties in list order.
  if (limit && *limit < c.size() && !nan) {
    NearestK best(*limit, c.size());
    for (const Candidate& x : c) best.offer(x.dist, x.id);
    best.finish(list);
    return;
  }
  sort_by_distance(c);
  for (size_t i = 0; i < c.size(); ++i) list[i] = c[i].id;
}

std::vector<double> vector_leaf_scores(const VectorStores& stores, VectorMetric metric, std::string_view field,
                                       std::span<const float> query, const std::vector<uint64_t>& list) {
  std::vector<double> scores(list.size(), 0.0);
  auto store = stores.find(field);
  if (store == stores.end()) return scores;
  with_metric(metric, [&]<VectorMetric M>() {
    list_distances<M>(store->second, query, list, [&](size_t i, std::optional<float> d) {
      if (d) scores[i] = static_cast<double>(score_value(metric, *d));
    });
  });
  return scores;
}

VectorScoreMaps vector_score_maps(const VectorStores& stores, const VectorTermSet& terms) {
  VectorScoreMaps maps;
  for (const VectorTermKey& term : terms) {
    auto store = stores.find(term.field);
    if (store == stores.end()) continue;
    std::unordered_map<uint64_t, float>& values = maps[term];
    values.reserve(store->second.size());
    auto keep = [&](NodeId id, float d) { values.emplace(id, score_value(term.metric, d)); };
    with_metric(term.metric, [&]<VectorMetric M>() { scan_store<M>(store->second, term.query, keep); });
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
