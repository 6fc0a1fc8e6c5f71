// The bulk HNSW build over batch positions, serial and parallel.
//
// Per position: one list of positions per layer 0..level, each behind the
// position's reader/writer lock (one word; see RwSpin). Layer-0 lists, the
// ones every search reads, are fixed-size slots of one array, so a list
// is one or two cache lines away from its lock. An insertion copies a list under the read
// lock and measures outside any lock; it takes a write lock only to append
// to its own list, or to append to and cut one neighbour's list, computed
// from the read-only batch alone. The entry point is only ever raised,
// under its own lock.
//
// An over-full neighbour list is cut with the selection heuristic, as the
// one-at-a-time insertion cuts it, not to its nearest members: on clustered
// data a cut by nearness alone drops every link between clusters, and
// searches that start in the wrong cluster then never leave it (recall@10
// stays near 0.87 at any breadth on 100 separated clusters).
//
// Hot path: each worker keeps one scratch (an epoch-stamped visited array
// over positions, the heaps, list copies) for all its insertions; the
// neighbours of a candidate are measured four at a time by kernels that
// give each distance the bits of the single kernel, so the graph is the
// one a distance at a time would build.
#include "vector/hnsw_build.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

#include <sys/mman.h>

#include "common/large_alloc.h"
#include "common/prefetch.h"
#include "vector/distance_kernels.h"
#include "vector/hnsw_insert.h"
#include "vector/worker_pool.h"

namespace quendal {

void VectorBatch::add(NodeId id, std::span<const float> v) {
  if (offsets.empty()) offsets.push_back(0);
  ids.push_back(id);
  flat.insert(flat.end(), v.begin(), v.end());
  offsets.push_back(flat.size());
}

namespace {

// The build reads rows of the batch at random: asks the kernel to back
// the whole 2 MiB pages inside [p, p + bytes), not yet touched, with huge
// pages, which spares most of the page walks.
void ask_for_huge_pages(void* p, size_t bytes) {
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  uintptr_t first = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t last = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

Result<VectorBatch> batch_from_store(const VectorStore& store) {
  if (store.size() > UINT32_MAX - 1)
    return make_error("too many vectors for one HNSW build: " + std::to_string(store.size()));
  VectorBatch batch;
  if (store.uniform()) {
    batch.rows = store.row(0);
    batch.rows_dim = store.width();
    batch.ids.assign(store.row_ids(), store.row_ids() + store.rows());
    return batch;
  }
  batch.offsets.reserve(store.size() + 1);
  batch.ids.reserve(store.size());
  batch.offsets.push_back(0);
  size_t total = 0;
  store.for_each([&](NodeId, std::span<const float> v) { total += v.size(); });
  batch.flat.reserve(total);
  ask_for_huge_pages(batch.flat.data(), total * sizeof(float));
  store.for_each([&](NodeId id, std::span<const float> v) { batch.add(id, v); });
  return batch;
}

namespace {

// A node's reader/writer lock: one word, readers counted, -1 for a writer.
// Held only to copy, append to or cut one short list, so a waiter spins
// briefly, then yields its CPU (the holder may have been preempted).
class RwSpin {
 public:
  void lock_shared() {
    for (int spins = 0;; ++spins) {
      int32_t s = state_.load(std::memory_order_relaxed);
      if (s >= 0 && state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) return;
      wait(spins);
    }
  }
  void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }
  void lock() {
    for (int spins = 0;; ++spins) {
      int32_t s = 0;
      if (state_.compare_exchange_weak(s, -1, std::memory_order_acquire)) return;
      wait(spins);
    }
  }
  void unlock() { state_.store(0, std::memory_order_release); }

 private:
  static void wait(int spins) {
    if (spins >= 64) {
      std::this_thread::yield();
      return;
    }
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }
  std::atomic<int32_t> state_{0};
};

using Pair = Scored<uint32_t>;
using Lists = std::vector<std::vector<uint32_t>>;

struct Scratch {
  std::vector<uint32_t> visited;  // epoch stamp per position
  uint32_t epoch = 0;
  Heap<Pair, NearestFirst> candidates;
  Heap<Pair, FarthestFirst> results;
  std::vector<uint32_t> copy;
  std::vector<uint32_t> fresh;
  std::vector<Pair> sorted;

  explicit Scratch(size_t n) : visited(n, 0) {}
  void new_search() {
    if (++epoch == 0) {
      std::fill(visited.begin(), visited.end(), 0);
      epoch = 1;
    }
  }
  bool visit(uint32_t p) {
    if (visited[p] == epoch) return false;
    visited[p] = epoch;
    return true;
  }
};

// Whether every vector of the batch has the same length, so that groups
// of four can be measured at once over one common length.
bool uniform_batch(const VectorBatch& b) {
  if (b.size() == 0 || b.rows) return true;
  uint64_t dim = b.offsets[1] - b.offsets[0];
  for (size_t p = 1; p < b.size(); ++p)
    if (b.offsets[p + 1] - b.offsets[p] != dim) return false;
  return true;
}

// The norms of a uniform batch's vectors, kept for a Cosine build so that
// each distance sums only the dot product (distance_kernels.h says why the
// bits stay those of the full kernel); empty otherwise.
std::vector<float> cosine_norms(const VectorBatch& b, VectorMetric metric, bool uniform) {
  std::vector<float> norms;
  if (metric != VectorMetric::Cosine || !uniform || b.size() == 0) return norms;
  norms.resize(b.size());
  size_t dim = b.vec(0).size();
  for (uint32_t p = 0; p < b.size(); ++p) norms[p] = vector_norm_n(b.vec(p).data(), dim);
  return norms;
}

// How the build measures: the batch, whether its vectors share one
// length (`dim`), and their kept norms (null unless a Cosine build keeps
// them).
struct Measure {
  const VectorBatch& batch;
  bool uniform;
  const float* norms;
  size_t dim = uniform && batch.size() > 0 ? batch.vec(0).size() : 0;
  const float* base = batch.size() > 0 ? batch.vec(0).data() : nullptr;

  // Where batch vector x starts: in a uniform batch computed from x alone,
  // so that a prefetch of the row waits on no other load.
  const float* row(uint32_t x) const { return uniform ? base + size_t(x) * dim : batch.vec(x).data(); }
};

// The distance from batch vector a to batch vector x.
template <VectorMetric M>
float batch_distance(const Measure& m, uint32_t a, uint32_t x) {
  if (m.uniform) {
    if constexpr (M == VectorMetric::Cosine)
      if (m.norms) return cosine_normed(m.row(a), m.norms[a], m.row(x), m.norms[x], m.dim);
    return distance_n<M>(m.row(a), m.row(x), m.dim);
  }
  return distance<M>(m.batch.vec(a), m.batch.vec(x));
}

// d[j] = distance(batch vector a, batch vector xs[j]) for j < count (at
// most 4); the results are those of batch_distance, taken four at once
// when the batch is uniform.
template <VectorMetric M>
void distances4(const Measure& m, uint32_t a, const uint32_t* xs, size_t count, float* d) {
  if (m.uniform && count > 1) {
    const float* rows[4];
    for (size_t j = 0; j < 4; ++j) rows[j] = m.row(xs[j < count ? j : 0]);
    if constexpr (M == VectorMetric::Cosine) {
      if (m.norms) {
        float nb[4];
        for (size_t j = 0; j < 4; ++j) nb[j] = m.norms[xs[j < count ? j : 0]];
        cosine_normed_x4(m.row(a), m.norms[a], rows, nb, m.dim, d);
        return;
      }
    }
    distance_n_x4<M>(m.row(a), rows, m.dim, d);
    return;
  }
  for (size_t j = 0; j < count; ++j) d[j] = batch_distance<M>(m, a, xs[j]);
}

template <VectorMetric M>
std::vector<uint32_t> select_indexed_t(std::span<const Pair> pairs, uint64_t cap, const Measure& m) {
  std::vector<uint32_t> chosen;
  if (cap >= pairs.size()) {
    for (const Pair& p : pairs) chosen.push_back(p.id);
    return chosen;
  }
  std::vector<uint32_t> discarded;
  for (const Pair& p : pairs) {
    if (chosen.size() >= cap) break;
    bool keep = true;
    for (size_t i = 0; keep && i < chosen.size(); i += 4) {
      size_t group = std::min<size_t>(4, chosen.size() - i);
      float d[4];
      distances4<M>(m, p.id, chosen.data() + i, group, d);
      for (size_t j = 0; j < group; ++j) {
        if (d[j] < p.dist) {
          keep = false;
          break;
        }
      }
    }
    (keep ? chosen : discarded).push_back(p.id);
  }
  for (size_t i = 0; i < discarded.size() && chosen.size() < cap; ++i) chosen.push_back(discarded[i]);
  return chosen;
}

template <VectorMetric M>
class Builder {
 public:
  Builder(const VectorBatch& batch, std::vector<uint64_t> levels, uint64_t M_, uint64_t ef)
      : batch_(batch), levels_(std::move(levels)), cap_(M_), cap0_(2 * M_), ef_(std::max<uint64_t>(ef, 1)),
        norms_(cosine_norms(batch, M, uniform_batch(batch))),
        measure_{batch, uniform_batch(batch), norms_.empty() ? nullptr : norms_.data()},
        lists_(batch.size()), locks_(new RwSpin[batch.size()]) {
    // A layer-0 list holds distinct positions other than its own: at most
    // 2 * cap0 + 1 (its own choice appended to links cut to cap0, and one
    // back link before the cut), and at most n - 1.
    stride0_ = 1 + std::min<uint64_t>(2 * cap0_ + 1, batch.size());
    level0_.assign(batch.size() * stride0_, 0);
    for (size_t p = 0; p < lists_.size(); ++p) lists_[p].resize(levels_[p]);
    entry_ = 0;
    top_ = levels_.empty() ? 0 : levels_[0];
  }

  void insert(uint32_t p, Scratch& s) {
    if (p == TEST_fail_insert_position) throw std::runtime_error("injected insertion failure");
    uint64_t level = levels_[p];
    uint32_t cur;
    uint64_t top;
    {
      std::shared_lock<std::shared_mutex> g(entry_lock_);
      cur = entry_;
      top = top_;
    }
    float d_cur = dist(p, cur);
    for (uint64_t layer = top; layer > level; --layer) descend(p, layer, cur, d_cur, s);
    for (uint64_t layer = std::min(level, top) + 1; layer-- > 0;) {
      search(p, cur, layer, s);
      uint64_t cap = layer == 0 ? cap0_ : cap_;
      std::vector<uint32_t> chosen = select_indexed_t<M>(s.sorted, cap, measure_);
      append_own(p, layer, chosen);
      for (uint32_t n : chosen) link_back(n, p, layer, cap);
      if (!s.sorted.empty()) cur = s.sorted.front().id;
    }
    if (level > top) {
      std::unique_lock<std::shared_mutex> g(entry_lock_);
      if (level > top_) {
        entry_ = p;
        top_ = level;
      }
    }
  }

  HnswGraph assemble(uint64_t m) {
    HnswGraph g = HnswGraph::with_m(m);
    if (lists_.empty()) return g;
    for (uint32_t p = 0; p < lists_.size(); ++p) {
      HnswLevels& levels = g.nodes[batch_.ids[p]];
      levels.resize(lists_[p].size() + 1);
      const uint32_t* s0 = slot0(p);
      levels[0].reserve(s0[0]);
      for (uint32_t i = 0; i < s0[0]; ++i) levels[0].push_back(batch_.ids[s0[1 + i]]);
      for (size_t l = 0; l < lists_[p].size(); ++l)
        for (uint32_t x : lists_[p][l]) levels[l + 1].push_back(batch_.ids[x]);
    }
    g.entry_point = HnswEntry{batch_.ids[entry_], top_};
    return g;
  }

 private:
  float dist(uint32_t p, uint32_t x) const { return batch_distance<M>(measure_, p, x); }

  // Node p's layer-0 slot: the count, then the positions.
  uint32_t* slot0(uint32_t p) { return level0_.data() + size_t(p) * stride0_; }

  void copy_list(uint32_t c, uint64_t layer, std::vector<uint32_t>& out) {
    std::shared_lock<RwSpin> g(locks_[c]);
    if (layer == 0) {
      const uint32_t* s0 = slot0(c);
      out.assign(s0 + 1, s0 + 1 + s0[0]);
    } else if (layer <= lists_[c].size()) {
      out.assign(lists_[c][layer - 1].begin(), lists_[c][layer - 1].end());
    } else {
      out.clear();
    }
  }

  // Appends x to node p's layer-0 slot unless it holds x already.
  void add0(uint32_t p, uint32_t x) {
    uint32_t* s0 = slot0(p);
    if (std::find(s0 + 1, s0 + 1 + s0[0], x) != s0 + 1 + s0[0]) return;
    if (s0[0] + 1 >= stride0_) throw std::runtime_error("layer-0 list past its bound");
    s0[1 + s0[0]++] = x;
  }

  // Greedy moves on one layer until a whole pass finds nothing nearer.
  void descend(uint32_t q, uint64_t layer, uint32_t& cur, float& d_cur, Scratch& s) {
    for (bool moved = true; moved;) {
      moved = false;
      copy_list(cur, layer, s.copy);
      for (uint32_t x : s.copy) {
        float d = dist(q, x);
        if (d < d_cur) {
          cur = x;
          d_cur = d;
          moved = true;
        }
      }
    }
  }

  // Best-first search of one layer for batch vector `self`; leaves the
  // results in s.sorted.
  void search(uint32_t self, uint32_t from, uint64_t layer, Scratch& s) {
    s.new_search();
    s.candidates.clear();
    s.results.clear();
    s.visit(from);
    s.visit(self);
    float d0 = dist(self, from);
    s.candidates.push({from, d0});
    s.results.push({from, d0});
    // The first lines of a row: enough for the 8-wide loads of a uniform
    // batch's rows.
    const size_t row_bytes = measure_.uniform ? std::min<size_t>(measure_.dim * sizeof(float), 8 * 64) : 64;
    while (!s.candidates.empty()) {
      Pair c = s.candidates.pop();
      if (c.dist > s.results.top().dist && s.results.size() >= ef_) break;
      copy_list(c.id, layer, s.copy);
      // Hot loop: mark the unvisited and prefetch their rows, then measure
      // them in list order, four at a time.
      s.fresh.clear();
      for (uint32_t x : s.copy) {
        if (!s.visit(x)) continue;
        const char* bytes = reinterpret_cast<const char*>(measure_.row(x));
        for (size_t b = 0; b < row_bytes; b += 64) prefetch_read(bytes + b);
        s.fresh.push_back(x);
      }
      for (size_t i = 0; i < s.fresh.size(); i += 4) {
        size_t group = std::min<size_t>(4, s.fresh.size() - i);
        float d[4];
        distances4<M>(measure_, self, s.fresh.data() + i, group, d);
        for (size_t j = 0; j < group; ++j) {
          uint32_t x = s.fresh[i + j];
          bool full = s.results.size() >= ef_;
          if (d[j] < s.results.top().dist || !full) {
            // Its list is copied when it is expanded, likely soon.
            if (layer == 0) {
              prefetch_read(slot0(x));
              prefetch_read(&locks_[x]);
            }
            s.candidates.push({x, d[j]});
            s.results.push({x, d[j]});
            if (full) s.results.pop();
          }
        }
      }
    }
    s.sorted.assign(s.results.storage().begin(), s.results.storage().end());
    stable_sort_by_distance(s.sorted, [](const Pair& x) { return x.dist; });
  }

  void append_own(uint32_t p, uint64_t layer, const std::vector<uint32_t>& chosen) {
    std::unique_lock<RwSpin> g(locks_[p]);
    if (layer == 0) {
      for (uint32_t c : chosen) add0(p, c);
      return;
    }
    std::vector<uint32_t>& list = lists_[p][layer - 1];
    for (uint32_t c : chosen)
      if (std::find(list.begin(), list.end(), c) == list.end()) list.push_back(c);
  }

  void link_back(uint32_t n, uint32_t p, uint64_t layer, uint64_t cap) {
    std::unique_lock<RwSpin> g(locks_[n]);
    if (layer == 0) {
      add0(n, p);
      uint32_t* s0 = slot0(n);
      if (s0[0] <= cap) return;
      std::vector<uint32_t> kept = cut(n, s0 + 1, s0[0], cap);
      std::copy(kept.begin(), kept.end(), s0 + 1);
      s0[0] = uint32_t(kept.size());
      return;
    }
    if (layer > lists_[n].size()) return;
    std::vector<uint32_t>& list = lists_[n][layer - 1];
    if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
    if (list.size() <= cap) return;
    list = cut(n, list.data(), list.size(), cap);
  }

  // The members of n's over-full list to keep: the heuristic over them,
  // sorted by their distance from n.
  std::vector<uint32_t> cut(uint32_t n, const uint32_t* members, size_t count, uint64_t cap) {
    std::vector<Pair> pairs(count);
    for (size_t i = 0; i < count; i += 4) {
      size_t group = std::min<size_t>(4, count - i);
      float d[4];
      distances4<M>(measure_, n, members + i, group, d);
      for (size_t j = 0; j < group; ++j) pairs[i + j] = {members[i + j], d[j]};
    }
    stable_sort_by_distance(pairs, [](const Pair& x) { return x.dist; });
    return select_indexed_t<M>(pairs, cap, measure_);
  }

  const VectorBatch& batch_;
  std::vector<uint64_t> levels_;
  uint64_t cap_, cap0_, ef_;
  std::vector<float> norms_;
  Measure measure_;
  // Layer 0 in one array of fixed-size slots; the layers above per node,
  // lists_[p][l - 1] for layer l.
  size_t stride0_;
  std::vector<uint32_t, LargeAllocator<uint32_t>> level0_;
  std::vector<Lists> lists_;
  std::unique_ptr<RwSpin[]> locks_;
  std::shared_mutex entry_lock_;
  uint32_t entry_;
  uint64_t top_;
};

template <VectorMetric M>
Result<HnswGraph> build_t(const VectorBatch& batch, uint64_t M_, uint64_t ef) {
  uint64_t m = std::max<uint64_t>(M_, 2);
  double level_mult = 1.0 / std::log(static_cast<double>(m));
  size_t n = batch.size();
  std::vector<uint64_t> levels(n);
  for (size_t p = 0; p < n; ++p) levels[p] = hnsw_draw_level(batch.ids[p], p, level_mult);
  Builder<M> builder(batch, std::move(levels), m, ef);
  TEST_last_build_parallel = n >= kHnswParallelBuildMin;
  if (n > 1) {
    if (TEST_last_build_parallel) {
      // One scratch per worker at a time, reused across its sub-ranges.
      std::mutex spare_lock;
      std::vector<std::unique_ptr<Scratch>> spare;
      QD_TRY(parallel_for(1, uint32_t(n), [&](uint32_t first, uint32_t last) {
        std::unique_ptr<Scratch> s;
        {
          std::lock_guard<std::mutex> g(spare_lock);
          if (!spare.empty()) {
            s = std::move(spare.back());
            spare.pop_back();
          }
        }
        if (!s) s = std::make_unique<Scratch>(n);
        for (uint32_t p = first; p < last; ++p) builder.insert(p, *s);
        std::lock_guard<std::mutex> g(spare_lock);
        spare.push_back(std::move(s));
      }));
    } else {
      Scratch s(n);
      try {
        for (uint32_t p = 1; p < n; ++p) builder.insert(p, s);
      } catch (const std::exception& e) {
        return make_error(std::string("HNSW build failed: ") + e.what());
      }
    }
  }
  return builder.assemble(m);
}

}  // namespace

std::vector<uint32_t> select_neighbors_indexed(VectorMetric metric, std::span<const Scored<uint32_t>> pairs,
                                               uint64_t cap, const VectorBatch& batch) {
  return with_metric(metric, [&]<VectorMetric M>() {
    return select_indexed_t<M>(pairs, cap, Measure{batch, uniform_batch(batch), nullptr});
  });
}

Result<HnswGraph> hnsw_build(const VectorBatch& batch, uint64_t M, uint64_t ef_construction,
                             VectorMetric metric) {
  return with_metric(metric, [&]<VectorMetric Mt>() -> Result<HnswGraph> {
    return build_t<Mt>(batch, M, ef_construction);
  });
}

}  // namespace quendal
