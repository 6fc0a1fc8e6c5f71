// VectorNear, SortByVector and the vector score maps.
#include "query/exec/vector_steps.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_set>

#include "query/exec/least_k_scan.h"
#include "query/exec/nearest_k.h"
#include "query/exec/robust_sort.h"
#include "query/exec/score_eval.h"
#include "query/exec/sort_keys.h"
#include "vector/distance_kernels.h"
#include "vector/hnsw_search.h"
#include "vector/row_distances.h"

namespace quendal::query {
namespace {

struct Candidate {
  uint64_t id;
  float dist;
};

// Ascending distance, a NaN after every number; stable.
void sort_by_distance(std::vector<Candidate>& c) {
  robust_stable_sort(c, [](const Candidate& a, const Candidate& b) { return compare_numbers(a.dist, b.dist); });
}

// One query measured against a store's rows under one metric: the common
// length, and the query's norm when a Cosine distance to a whole row sums
// only the dot product against the row's kept norm.
class RowQuery {
 public:
  RowQuery(const VectorStore& store, VectorMetric metric, std::span<const float> query)
      : store_(store), metric_(metric), q_(query.data()), n_(std::min(query.size(), store.width())) {
    normed_ = metric == VectorMetric::Cosine && n_ == store.width() && store.norms_current();
    if (normed_) qnorm_ = vector_norm_n(q_, n_);
  }
  // Floats read per row.
  size_t width() const { return n_; }
  // out[j] = the distance to row first + j, for `count` rows.
  void run(size_t first, size_t count, float* out) const {
    RowRun rows{store_.row(first), store_.width(), count, normed_ ? store_.norms() + first : nullptr};
    row_distances(metric_, q_, qnorm_, rows, n_, out);
  }
  // The distance to each of four rows, each with the bits of run().
  void gather4(const uint32_t* rows, float* out) const {
    const float* b[4];
    float nb[4];
    for (size_t j = 0; j < 4; ++j) {
      b[j] = store_.row(rows[j]);
      nb[j] = normed_ ? store_.norms()[rows[j]] : 0.0f;
    }
    if (normed_) return cosine_normed_x4(q_, qnorm_, b, nb, n_, out);
    with_metric(metric_, [&]<VectorMetric M>() { distance_n_x4<M>(q_, b, n_, out); });
  }

 private:
  const VectorStore& store_;
  VectorMetric metric_;
  const float* q_;
  size_t n_;
  bool normed_ = false;
  float qnorm_ = 0.0f;
};

// Calls visit(id, distance) for every vector of the store, in its order
// of iteration, with the distance between the vector and the query. Hot
// loop: a store whose vectors are all rows is measured a block of rows at
// a time by the row kernels.
template <typename Visit>
void scan_store(const VectorStore& store, VectorMetric metric, std::span<const float> query, Visit&& visit) {
  if (!store.uniform()) {
    store.for_each([&](NodeId id, std::span<const float> v) { visit(id, quendal::vector_distance(metric, v, query)); });
    return;
  }
  const RowQuery rows(store, metric, query);
  const NodeId* ids = store.row_ids();
  float d[kScanBlock];
  for (size_t at = 0; at < store.rows(); at += kScanBlock) {
    const size_t count = std::min(kScanBlock, store.rows() - at);
    rows.run(at, count, d);
    for (size_t j = 0; j < count; ++j) visit(ids[at + j], d[j]);
  }
}

// The distance from the query to each listed node's vector:
// visit(i, distance) once for each i of [first, last), with no distance
// for a node without a vector, not necessarily in list order. The same
// bits as vector_distance(metric, vector, query). Hot loop: a list in the
// order of the store's rows (nodes and vectors stored in the same order)
// is measured as one run of rows when the positions are the rows' own
// numbers, else finds each row by trying the one after the last, without
// a lookup; runs of consecutive rows go to the row kernels, other rows
// four at a time.
template <typename Visit>
void list_distances(const VectorStore& store, VectorMetric metric, std::span<const float> query,
                    const std::vector<uint64_t>& list, size_t first, size_t last, Visit&& visit) {
  const size_t rows = store.rows();
  const NodeId* ids = store.row_ids();
  const bool whole = query.size() >= store.width();
  const RowQuery measure(store, metric, query);
  if (whole && last <= rows && last > first &&
      std::memcmp(list.data() + first, ids + first, (last - first) * sizeof(uint64_t)) == 0) {
    // The positions list the rows of the same numbers: one run.
    float d[kScanBlock];
    for (size_t at = first; at < last; at += kScanBlock) {
      const size_t count = std::min(kScanBlock, last - at);
      measure.run(at, count, d);
      for (size_t j = 0; j < count; ++j) visit(at + j, std::optional<float>(d[j]));
    }
    return;
  }
  // Listed positions whose vectors are rows, and their rows.
  size_t at[kScanBlock];
  uint32_t row[kScanBlock];
  size_t pending = 0;
  auto flush = [&] {
    float d[kScanBlock];
    uint32_t gather[4];
    size_t gathered_at[4];
    size_t gathered = 0;
    auto measure_gathered = [&] {
      for (size_t j = gathered; j < 4; ++j) gather[j] = gather[0];
      float g[4];
      measure.gather4(gather, g);
      for (size_t j = 0; j < gathered; ++j) visit(gathered_at[j], std::optional<float>(g[j]));
      gathered = 0;
    };
    for (size_t s = 0; s < pending;) {
      size_t e = s + 1;
      while (e < pending && row[e] == row[e - 1] + 1 && at[e] == at[e - 1] + 1) ++e;
      if (e - s >= 8) {
        measure.run(row[s], e - s, d);
        for (size_t j = s; j < e; ++j) visit(at[j], std::optional<float>(d[j - s]));
      } else {
        for (size_t j = s; j < e; ++j) {
          gather[gathered] = row[j];
          gathered_at[gathered] = at[j];
          if (++gathered == 4) measure_gathered();
        }
      }
      s = e;
    }
    if (gathered > 0) measure_gathered();
    pending = 0;
  };
  constexpr size_t kAhead = 8;
  size_t next_row = first < list.size() && first < rows && ids[first] == list[first] ? first : 0;
  for (size_t i = first; i < last; ++i) {
    const uint64_t id = list[i];
    uint32_t found = 0;
    bool is_row = false;
    if (next_row < rows && ids[next_row] == id) {
      found = uint32_t(next_row);
      is_row = true;
    } else {
      if (i + kAhead < last) store.prefetch(list[i + kAhead]);
      if (const uint32_t* r = store.row_of(id)) {
        found = *r;
        is_row = true;
      }
    }
    if (is_row && whole) {
      next_row = size_t(found) + 1;
      at[pending] = i;
      row[pending] = found;
      if (++pending == kScanBlock) flush();
      continue;
    }
    // A vector of another length, or a query shorter than the rows: one
    // distance over the common prefix.
    VectorPtr v = store.find(id);
    visit(i, v ? std::optional<float>(quendal::vector_distance(metric, *v, query)) : std::nullopt);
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

// The ids of the kept positions of a list or a store's rows.
// `ids` may be the list's own.
void ids_at(const LeastK& best, const uint64_t* ids, std::vector<uint64_t>& list) {
  std::vector<uint64_t> kept(best.positions.size());
  for (size_t i = 0; i < best.positions.size(); ++i) kept[i] = ids[best.positions[i]];
  list = std::move(kept);
}

void near_exhaustive(std::vector<uint64_t>& list, const VectorStore& store, VectorMetric metric,
                     std::span<const float> query, uint64_t k) {
  if (store.uniform()) {
    const RowQuery rows(store, metric, query);
    LeastK best = least_k_scan(store.rows(), k, rows.width(),
                               [&](size_t first, size_t last, float* d) { rows.run(first, last - first, d); });
    return ids_at(best, store.row_ids(), list);
  }
  NearestK best(k);
  uint64_t order = 0;
  scan_store(store, metric, query, [&](NodeId id, float d) { best.offer(d, order++, id); });
  best.finish(list);
}

void near_narrowing(std::vector<uint64_t>& list, const VectorStore& store, VectorMetric metric,
                    std::span<const float> query, uint64_t k) {
  std::unordered_set<uint64_t> seen;
  NearestK best(k);
  uint64_t order = 0;
  for (uint64_t id : list) {
    if (!seen.insert(id).second) continue;
    if (VectorPtr v = store.find(id)) best.offer(quendal::vector_distance(metric, *v, query), order++, id);
  }
  best.finish(list);
}

// The keys of listed positions [first, last): key(distance) for a node
// with a vector, `none` for one without.
template <typename Key>
void list_keys(const VectorStore* store, VectorMetric metric, std::span<const float> query,
               const std::vector<uint64_t>& list, size_t first, size_t last, float none, Key key, float* out) {
  std::fill(out, out + (last - first), none);
  if (!store) return;
  list_distances(*store, metric, query, list, first, last, [&](size_t i, std::optional<float> d) {
    if (d) out[i - first] = key(*d);
  });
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
  auto distance = [](float d) { return d; };
  // The first `limit` of the stable sort are the `limit` nearest with ties
  // in list order, NaN last, as the scan keeps them.
  if (limit && *limit < list.size()) {
    LeastK best = least_k_scan(list.size(), *limit, store->width(), [&](size_t first, size_t last, float* keys) {
      list_keys(store, step.metric, step.query, list, first, last, FLT_MAX, distance, keys);
    });
    return ids_at(best, list.data(), list);
  }
  std::vector<Candidate> c(list.size());
  std::vector<float> d(list.size());
  list_keys(store, step.metric, step.query, list, 0, list.size(), FLT_MAX, distance, d.data());
  for (size_t i = 0; i < list.size(); ++i) c[i] = {list[i], d[i]};
  sort_by_distance(c);
  for (size_t i = 0; i < c.size(); ++i) list[i] = c[i].id;
}

std::vector<double> vector_leaf_scores(const VectorStores& stores, VectorMetric metric, std::string_view field,
                                       std::span<const float> query, const std::vector<uint64_t>& list) {
  std::vector<double> scores(list.size(), vector_leaf_missing(metric));
  auto store = stores.find(field);
  if (store == stores.end()) return scores;
  list_distances(store->second, metric, query, list, 0, list.size(), [&](size_t i, std::optional<float> d) {
    if (d) scores[i] = static_cast<double>(score_value(metric, *d));
  });
  return scores;
}

std::optional<std::vector<uint64_t>> vector_leaf_first(const VectorStores& stores, VectorMetric metric,
                                                       std::string_view field, std::span<const float> query,
                                                       const std::vector<uint64_t>& list, bool ascending,
                                                       uint64_t limit) {
  auto found = stores.find(field);
  const VectorStore* store = found == stores.end() ? nullptr : &found->second;
  // Negation is exact, so descending by a score is ascending by its
  // negation with the same ties; a score converts to a double exactly.
  auto key = [&](float d) {
    float s = score_value(metric, d);
    return ascending ? s : -s;
  };
  // A node without a vector scores a double beyond every finite float, so
  // its key is the infinity of that side. A stored key equal to that
  // infinity would tie with it where the full order keeps the two apart:
  // with such a key and a listed node without a vector, the scan declines.
  const double missing = ascending ? vector_leaf_missing(metric) : -vector_leaf_missing(metric);
  const float none = missing > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  std::atomic<bool> clash = false;
  auto keyed = [&](float d) {
    float k = key(d);
    if (k == none) clash.store(true, std::memory_order_relaxed);
    return k;
  };
  LeastK best = least_k_scan(list.size(), limit, store ? store->width() : 0, [&](size_t first, size_t last, float* keys) {
    list_keys(store, metric, query, list, first, last, none, keyed, keys);
  });
  if (clash.load() && std::any_of(list.begin(), list.end(), [&](uint64_t id) { return !store || !store->find(id); }))
    return std::nullopt;
  // The scan keeps a NaN last, where an ascending sort puts it; a
  // descending one puts it first, which the negated keys cannot.
  if (best.saw_nan && !ascending) return std::nullopt;
  std::vector<uint64_t> out;
  ids_at(best, list.data(), out);
  return out;
}

VectorScoreMaps vector_score_maps(const VectorStores& stores, const VectorTermSet& terms) {
  VectorScoreMaps maps;
  for (const VectorTermKey& term : terms) {
    auto store = stores.find(term.field);
    if (store == stores.end()) continue;
    std::unordered_map<uint64_t, float>& values = maps[term];
    values.reserve(store->second.size());
    scan_store(store->second, term.metric, term.query,
               [&](NodeId id, float d) { values.emplace(id, score_value(term.metric, d)); });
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
