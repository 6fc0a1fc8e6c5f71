// The layer search, the neighbour selection and the k-nearest search,
// dispatched once per call to their metric-templated bodies.
#include "vector/hnsw_search.h"

#include <algorithm>
#include <cassert>
#include <tuple>

#include "common/prefetch.h"
#include "vector/hnsw_layout.h"
#include "vector/hnsw_search_impl.h"

namespace quendal {

using hnsw_detail::search_layer_into;

std::vector<Scored<NodeId>> search_layer(VectorMetric metric, const IdMap<HnswLevels>& nodes,
                                         std::span<const float> query, NodeId entry, uint64_t ef,
                                         uint64_t layer, const VectorStore& vectors) {
  std::vector<Scored<NodeId>> out;
  with_metric(metric, [&]<VectorMetric M>() {
    search_layer_into<M>(nodes, query, entry, ef, layer, vectors, out);
  });
  return out;
}

std::vector<NodeId> select_neighbors(VectorMetric metric, std::span<const Scored<NodeId>> candidates,
                                     uint64_t m, const VectorStore& vectors) {
  return with_metric(metric, [&]<VectorMetric M>() {
    return hnsw_detail::select_neighbors_t<M>(candidates, m, vectors);
  });
}

uint64_t knn_ef(uint64_t k, std::optional<uint64_t> ef_override) {
  uint64_t ef;
  if (ef_override) ef = *ef_override;
  else ef = std::max(k > UINT64_MAX / 3 ? UINT64_MAX : 3 * k, kKnnMinEf);
  return std::max(ef, k);
}

uint64_t descent_top(const HnswGraph& graph) {
  // Requires: an entry point.
  assert(graph.entry_point.has_value());
  const HnswLevels* levels = graph.nodes.find(graph.entry_point->id);
  if (!levels || levels->empty()) return 0;
  return std::min<uint64_t>(graph.entry_point->level, levels->size() - 1);
}

namespace {

// ---- The k-nearest search over a graph's search image -----------------------

// An entry of the image's heaps: `id` is the node's rank, which breaks
// distance ties as its NodeId would; `row` is where its vector and lists
// are.
struct LayoutItem {
  uint32_t id;
  float dist;
  uint32_t row;
};

// One thread's scratch for searches over images: an epoch-stamped visited
// array over rows (a new search bumps the epoch and clears nothing), the
// two heaps and the sorted results, all reused.
struct LayoutScratch {
  std::vector<uint32_t> visited;
  uint32_t epoch = 0;
  Heap<LayoutItem, NearestFirst> candidates;
  Heap<LayoutItem, FarthestFirst> results;
  std::vector<LayoutItem> sorted;
  std::vector<uint32_t> fresh;

  void begin(size_t n) {
    if (visited.size() < n) visited.resize(n, 0);
    if (++epoch == 0) {
      std::fill(visited.begin(), visited.end(), 0);
      epoch = 1;
    }
    candidates.clear();
    results.clear();
  }
};

LayoutScratch& layout_scratch() {
  thread_local LayoutScratch scratch;
  return scratch;
}

// How a search over the image measures: the query, the number of values
// compared, and, for a Cosine search over whole rows whose norms are
// current, the query's norm and the rows' norms (null otherwise), so that
// each distance sums only the dot product with the full kernel's bits.
struct ImageQuery {
  const float* q;
  size_t qn;
  float qnorm = 0.0f;
  const float* norms = nullptr;
};

template <VectorMetric M>
ImageQuery image_query(const HnswLayout& l, std::span<const float> query) {
  ImageQuery iq{query.data(), std::min(query.size(), l.dim)};
  if constexpr (M == VectorMetric::Cosine) {
    if (iq.qn == l.dim && l.store->norms_current()) {
      iq.qnorm = vector_norm_n(iq.q, iq.qn);
      iq.norms = l.store->norms();
    }
  }
  return iq;
}

template <VectorMetric M>
float image_distance(const HnswLayout& l, const ImageQuery& iq, uint32_t r) {
  if constexpr (M == VectorMetric::Cosine)
    if (iq.norms) return cosine_normed(iq.q, iq.qnorm, l.vec(r), iq.norms[r], iq.qn);
  return distance_n<M>(iq.q, l.vec(r), iq.qn);
}

// d[j] = image_distance of rows[j], four at once.
template <VectorMetric M>
void image_distances4(const HnswLayout& l, const ImageQuery& iq, const uint32_t* rows, float* d) {
  const float* b[4] = {l.vec(rows[0]), l.vec(rows[1]), l.vec(rows[2]), l.vec(rows[3])};
  if constexpr (M == VectorMetric::Cosine) {
    if (iq.norms) {
      float nb[4] = {iq.norms[rows[0]], iq.norms[rows[1]], iq.norms[rows[2]], iq.norms[rows[3]]};
      cosine_normed_x4(iq.q, iq.qnorm, b, nb, iq.qn, d);
      return;
    }
  }
  distance_n_x4<M>(iq.q, b, iq.qn, d);
}

// The layer search of search_layer_into over the image; results ascending
// in s.sorted. Hot loop: the unvisited neighbours of a candidate are
// marked and their rows prefetched first, then measured in list order, so
// the admissions are those of the walk over the graph.
template <VectorMetric M>
void layout_search(const HnswLayout& l, const ImageQuery& iq, uint32_t entry, uint64_t ef, uint64_t layer,
                   LayoutScratch& s) {
  if (ef == 0) ef = 1;
  s.begin(l.n);
  if (s.fresh.size() < l.longest_list + 4) s.fresh.resize(l.longest_list + 4);
  // The first lines of a row: enough for the 8-wide loads of qn values.
  const size_t row_bytes = std::min<size_t>(iq.qn * sizeof(float), 8 * 64);
  uint32_t* visited = s.visited.data();
  const uint32_t epoch = s.epoch;
  const uint32_t* rank = l.rank.data();
  visited[entry] = epoch;
  float d0 = image_distance<M>(l, iq, entry);
  s.candidates.push({rank[entry], d0, entry});
  s.results.push({rank[entry], d0, entry});
  while (!s.candidates.empty()) {
    LayoutItem c = s.candidates.pop();
    if (c.dist > s.results.top().dist && s.results.size() >= ef) break;
    const uint32_t* first;
    const uint32_t* last;
    if (layer == 0) {
      const uint32_t* slot = l.list0(c.row);
      first = slot + 1;
      last = first + slot[0];
    } else {
      std::tie(first, last) = l.upper(c.row, layer);
    }
    uint32_t* fresh = s.fresh.data();
    size_t count = 0;
    for (const uint32_t* p = first; p < last; ++p) {
      uint32_t x = *p;
      if (visited[x] == epoch) continue;
      visited[x] = epoch;
      const char* row = reinterpret_cast<const char*>(l.vec(x));
      for (size_t b = 0; b < row_bytes; b += 64) prefetch_read(row + b);
      fresh[count++] = x;
    }
    // A short last group repeats its first row; the extra results are
    // not read.
    for (size_t j = count; j < count + 3; ++j) fresh[j] = count > 0 ? fresh[count - count % 4] : 0;
    for (size_t i = 0; i < count; i += 4) {
      size_t group = std::min<size_t>(4, count - i);
      float d[4];
      if (group == 1) d[0] = image_distance<M>(l, iq, fresh[i]);
      else image_distances4<M>(l, iq, fresh + i, d);
      for (size_t j = 0; j < group; ++j) {
        uint32_t x = fresh[i + j];
        bool full = s.results.size() >= ef;
        if (d[j] < s.results.top().dist || !full) {
          // Its list is read when it is expanded, likely soon.
          if (layer == 0) prefetch_read(l.list0(x));
          s.candidates.push({rank[x], d[j], x});
          s.results.push({rank[x], d[j], x});
          if (full) s.results.pop();
        }
      }
    }
  }
  s.sorted.assign(s.results.storage().begin(), s.results.storage().end());
  stable_sort_by_distance(s.sorted, [](const LayoutItem& x) { return x.dist; });
}

template <VectorMetric M>
std::vector<NodeId> layout_knn(const HnswLayout& l, std::span<const float> query, uint64_t k, uint64_t ef) {
  LayoutScratch& s = layout_scratch();
  const ImageQuery iq = image_query<M>(l, query);
  uint32_t entry = l.entry;
  for (uint64_t layer = l.entry_top; layer >= 1; --layer) {
    if (TEST_knn_search_spy) TEST_knn_search_spy(1, layer);
    layout_search<M>(l, iq, entry, 1, layer, s);
    if (!s.sorted.empty()) entry = s.sorted.front().row;
  }
  if (TEST_knn_search_spy) TEST_knn_search_spy(ef, 0);
  layout_search<M>(l, iq, entry, ef, 0, s);
  size_t n = std::min<uint64_t>(k, s.sorted.size());
  std::vector<NodeId> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = l.ids[s.sorted[i].row];
  return ids;
}

template <VectorMetric M>
std::vector<NodeId> knn_t(const HnswGraph& graph, const VectorStore& vectors,
                          std::span<const float> query, uint64_t k, uint64_t ef) {
  NodeId entry = graph.entry_point->id;
  std::vector<Scored<NodeId>> found;
  for (uint64_t layer = descent_top(graph); layer >= 1; --layer) {
    if (TEST_knn_search_spy) TEST_knn_search_spy(1, layer);
    search_layer_into<M>(graph.nodes, query, entry, 1, layer, vectors, found);
    if (!found.empty()) entry = found.front().id;
  }
  if (TEST_knn_search_spy) TEST_knn_search_spy(ef, 0);
  search_layer_into<M>(graph.nodes, query, entry, ef, 0, vectors, found);
  size_t n = std::min<uint64_t>(k, found.size());
  std::vector<NodeId> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = found[i].id;
  return ids;
}

}  // namespace

std::vector<NodeId> hnsw_knn(const HnswGraph& graph, const VectorStore& vectors, VectorMetric metric,
                             std::span<const float> query, uint64_t k,
                             std::optional<uint64_t> ef_override) {
  if (!graph.entry_point) return {};
  uint64_t ef = knn_ef(k, ef_override);
  if (std::shared_ptr<const HnswLayout> layout = hnsw_layout_for(graph, vectors))
    return with_metric(metric, [&]<VectorMetric M>() { return layout_knn<M>(*layout, query, k, ef); });
  return with_metric(metric, [&]<VectorMetric M>() { return knn_t<M>(graph, vectors, query, k, ef); });
}

}  // namespace quendal
