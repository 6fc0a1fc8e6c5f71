// The bulk HNSW build over batch positions, serial and parallel.
//
// Per position: one list of positions per layer 0..level, each behind the
// position's lock (one word; see SeqSpin). Layer-0 lists, the ones every
// search reads, are fixed-size slots of one array, copied without taking
// the lock. An insertion measures outside any lock; it takes a lock only
// to append to its own list, or to append to and cut one neighbour's
// list, computed from the read-only batch alone. The entry point is only ever raised,
// under its own lock.
//
// An over-full neighbour list is cut with the selection heuristic, as the
// one-at-a-time insertion cuts it, not to its nearest members: on clustered
// data a cut by nearness alone drops every link between clusters, and
// searches that start in the wrong cluster then never leave it (recall@10
// stays near 0.87 at any breadth on 100 separated clusters). As the cut
// refills a list to its cap, a full list overflows at every back link;
// layer-0 cuts are therefore replayed from the decisions of the last cut
// (Builder's "known decisions" say how), which spares most of the build's
// distances and leaves the graph as the full cut makes it.
//
// Hot path: each worker keeps one scratch (an epoch-stamped visited array
// over positions, the heaps, list copies) for all its insertions; the
// neighbours of a candidate are measured four at a time by kernels that
// give each distance the bits of the single kernel, so the graph is the
// one a distance at a time would build.
#include "vector/hnsw_build.h"

#include <algorithm>
#include <atomic>
#include <cassert>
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

// A node's lock: one word, even while free and odd while a writer holds
// it; every release by a writer moves it on. Writers exclude one another,
// and so do the readers of the lists above layer 0, which take it as
// writers (those lists may reallocate). A reader of a layer-0 slot takes
// no lock: it copies the slot and keeps the copy only if the word was even
// before and unchanged after, so the searches, by far the most frequent
// readers, never write to the lock's cache line and never pull it away
// from another worker. Held only to append to or cut one short list, so a
// waiter spins briefly, then yields its CPU (the holder may have been
// preempted).
class SeqSpin {
 public:
  void lock() {
    for (int spins = 0;; ++spins) {
      uint32_t s = seq_.load(std::memory_order_relaxed);
      if (!(s & 1) && seq_.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) {
        // The writes under the lock come after the odd word.
        std::atomic_thread_fence(std::memory_order_release);
        return;
      }
      wait(spins);
    }
  }
  void unlock() { seq_.store(seq_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  // The word to read under: even, once no writer holds the lock.
  uint32_t read_begin() const {
    for (int spins = 0;; ++spins) {
      uint32_t s = seq_.load(std::memory_order_acquire);
      if (!(s & 1)) return s;
      wait(spins);
    }
  }
  // Whether no writer took the lock since read_begin gave `stamp`, so that
  // what was read in between is whole.
  bool read_valid(uint32_t stamp) const {
    std::atomic_thread_fence(std::memory_order_acquire);
    return seq_.load(std::memory_order_relaxed) == stamp;
  }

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
  std::atomic<uint32_t> seq_{0};
};

// A word that a writer may be changing; the reader checks its lock's word
// afterwards.
inline uint32_t racy_load(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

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
  // fresh = the members of `copy` not visited yet, in order; marks them.
  void mark_fresh() {
    fresh.resize(copy.size());
    uint32_t* stamps = visited.data();
    size_t count = 0;
    for (uint32_t x : copy) {
      bool seen = stamps[x] == epoch;
      stamps[x] = epoch;
      fresh[count] = x;
      count += !seen;
    }
    fresh.resize(count);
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

// Whether one of the k positions at `chosen` lies nearer to batch vector
// x than `dist`: the heuristic's test that a neighbour already kept covers
// x. Measures four at a time and stops at the first group with a witness.
template <VectorMetric M>
bool covered(const Measure& m, uint32_t x, float dist, const uint32_t* chosen, size_t k) {
  for (size_t i = 0; i < k; i += 4) {
    size_t group = std::min<size_t>(4, k - i);
    float d[4];
    distances4<M>(m, x, chosen + i, group, d);
    for (size_t j = 0; j < group; ++j)
      if (d[j] < dist) return true;
  }
  return false;
}

// The heuristic over `pairs` (ascending distance from one base vector):
// each pair in turn is accepted unless a member accepted before it covers
// it, until cap are accepted; then the rejected fill up to cap, in order.
// Returns how many of `chosen` were accepted (they come first).
template <VectorMetric M>
size_t select_counted_t(std::span<const Pair> pairs, uint64_t cap, const Measure& m, std::vector<uint32_t>& chosen) {
  chosen.clear();
  if (cap >= pairs.size()) {
    for (const Pair& p : pairs) chosen.push_back(p.id);
    return chosen.size();
  }
  std::vector<uint32_t> discarded;
  for (const Pair& p : pairs) {
    if (chosen.size() >= cap) break;
    (covered<M>(m, p.id, p.dist, chosen.data(), chosen.size()) ? discarded : chosen).push_back(p.id);
  }
  size_t accepted = chosen.size();
  for (size_t i = 0; i < discarded.size() && chosen.size() < cap; ++i) chosen.push_back(discarded[i]);
  return accepted;
}

template <VectorMetric M>
std::vector<uint32_t> select_indexed_t(std::span<const Pair> pairs, uint64_t cap, const Measure& m) {
  std::vector<uint32_t> chosen;
  select_counted_t<M>(pairs, cap, m, chosen);
  return chosen;
}

template <VectorMetric M>
class Builder {
 public:
  Builder(const VectorBatch& batch, std::vector<uint64_t> levels, uint64_t M_, uint64_t ef)
      : batch_(batch), levels_(std::move(levels)), cap_(M_), cap0_(2 * M_), ef_(std::max<uint64_t>(ef, 1)),
        norms_(cosine_norms(batch, M, uniform_batch(batch))),
        measure_{batch, uniform_batch(batch), norms_.empty() ? nullptr : norms_.data()},
        lists_(batch.size()), locks_(new SeqSpin[batch.size()]) {
    // A layer-0 list holds distinct positions other than its own: at most
    // 2 * cap0 + 1 (its own choice appended to links cut to cap0, and one
    // back link before the cut), and at most n - 1.
    stride0_ = 1 + std::min<uint64_t>(2 * cap0_ + 1, batch.size());
    level0_.assign(batch.size() * stride0_, 0);
    if (cap0_ <= kMaxKnownCap && !TEST_full_cuts_only) {
      dist0_.assign(batch.size() * cap0_, 0.0f);
      state0_.assign(batch.size(), 0);
    }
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
      if (layer == 0) prefetch_known(chosen);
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
    if (layer == 0) {
      const uint32_t* s0 = slot0(c);
      for (;;) {
        uint32_t stamp = locks_[c].read_begin();
        // A count read mid-write may be anything: bounded to the slot.
        uint32_t count = std::min<uint32_t>(racy_load(s0), uint32_t(stride0_ - 1));
        out.resize(count);
        for (uint32_t i = 0; i < count; ++i) out[i] = racy_load(s0 + 1 + i);
        if (locks_[c].read_valid(stamp)) return;
      }
    }
    std::unique_lock<SeqSpin> g(locks_[c]);
    if (layer <= lists_[c].size()) {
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
    // The lines of a layer-0 slot that a full list uses.
    const size_t slot_bytes = std::min<size_t>(1 + cap0_, stride0_) * sizeof(uint32_t);
    while (!s.candidates.empty()) {
      Pair c = s.candidates.pop();
      if (c.dist > s.results.top().dist && s.results.size() >= ef_) break;
      copy_list(c.id, layer, s.copy);
      // Hot loop: mark the unvisited, prefetch their rows, then measure
      // them in list order, four at a time. The marking has no branch, so
      // that the visited stamps' misses overlap rather than wait on one
      // another behind mispredicted jumps.
      s.mark_fresh();
      for (uint32_t x : s.fresh) {
        const char* bytes = reinterpret_cast<const char*>(measure_.row(x));
        for (size_t b = 0; b < row_bytes; b += 64) prefetch_read(bytes + b);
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
              const char* slot = reinterpret_cast<const char*>(slot0(x));
              for (size_t b = 0; b < slot_bytes; b += 64) prefetch_read(slot + b);
              prefetch_read(slot + slot_bytes - 1);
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
    std::unique_lock<SeqSpin> g(locks_[p]);
    if (layer == 0) {
      for (uint32_t c : chosen) add0(p, c);
      forget0(p);
      return;
    }
    std::vector<uint32_t>& list = lists_[p][layer - 1];
    for (uint32_t c : chosen)
      if (std::find(list.begin(), list.end(), c) == list.end()) list.push_back(c);
  }

  void link_back(uint32_t n, uint32_t p, uint64_t layer, uint64_t cap) {
    std::unique_lock<SeqSpin> g(locks_[n]);
    if (layer == 0) return link_back0(n, p);
    if (layer > lists_[n].size()) return;
    std::vector<uint32_t>& list = lists_[n][layer - 1];
    if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
    if (list.size() <= cap) return;
    list = cut(n, list.data(), list.size(), cap);
  }

  // Adds p to n's layer-0 list and cuts the list back to cap0 when it
  // overflows: from n's known decisions when it has them, else in full.
  // Requires: n's write lock held.
  void link_back0(uint32_t n, uint32_t p) {
    uint32_t* s0 = slot0(n);
    if (std::find(s0 + 1, s0 + 1 + s0[0], p) != s0 + 1 + s0[0]) return;
    if (known0(n) && cut0_known(n, p)) return;
    add0(n, p);
    if (s0[0] <= cap0_) return forget0(n);
    std::vector<Pair> pairs = measured(n, s0 + 1, s0[0]);
    std::vector<uint32_t> kept;
    size_t accepted = select_counted_t<M>(pairs, cap0_, measure_, kept);
    std::copy(kept.begin(), kept.end(), s0 + 1);
    s0[0] = uint32_t(kept.size());
    remember0(n, pairs, kept, accepted);
  }

  // ---- Known decisions of layer-0 lists ----------------------------------
  //
  // Once a full layer-0 list has been cut, each back link adds one member
  // and the cut drops one. Redoing the heuristic over all members measures
  // hundreds of pairs, most of the build's time; but the heuristic's
  // decisions depend only on the members nearer to n than the one decided,
  // so after a cut the build keeps, per list, every member's distance from
  // n and whether the heuristic accepted it (decided without the cap: a
  // member is accepted unless an accepted member before it covers it), and
  // the next cut replays the decisions and measures only where one can
  // have changed. The kept list is the accepted members in order, then the
  // rejected, cut to cap0, as the full cut gives. Kept only where no two
  // distances tie and none is NaN, since the order of equals follows the
  // list's order, which the cut rewrites.
  static constexpr uint64_t kKnown = uint64_t(1) << 63;
  static constexpr uint64_t kMaxKnownCap = 63;

  // Asks for the known decisions of the lists that back links will cut:
  // each neighbour's state and distances are otherwise a miss under its
  // lock.
  void prefetch_known(const std::vector<uint32_t>& neighbours) {
    if (state0_.empty()) return;
    const size_t bytes = cap0_ * sizeof(float);
    for (uint32_t n : neighbours) {
      prefetch_read(&state0_[n]);
      const char* d = reinterpret_cast<const char*>(dist0(n));
      for (size_t b = 0; b < bytes; b += 64) prefetch_read(d + b);
      prefetch_read(d + bytes - 1);
    }
  }

  bool known0(uint32_t n) const { return !state0_.empty() && (state0_[n] & kKnown); }
  void forget0(uint32_t n) {
    if (!state0_.empty()) state0_[n] = 0;
  }
  float* dist0(uint32_t n) { return dist0_.data() + size_t(n) * cap0_; }

  // n's members with their distances from n, in ascending order.
  std::vector<Pair> measured(uint32_t n, const uint32_t* members, size_t count) {
    std::vector<Pair> pairs(count);
    for (size_t i = 0; i < count; i += 4) {
      size_t group = std::min<size_t>(4, count - i);
      float d[4];
      distances4<M>(measure_, n, members + i, group, d);
      for (size_t j = 0; j < group; ++j) pairs[i + j] = {members[i + j], d[j]};
    }
    stable_sort_by_distance(pairs, [](const Pair& x) { return x.dist; });
    return pairs;
  }

  // Records the decisions of a full cut of n's layer-0 list: `kept` is its
  // result over `pairs`, the first `accepted` of it accepted.
  void remember0(uint32_t n, const std::vector<Pair>& pairs, const std::vector<uint32_t>& kept, size_t accepted) {
    forget0(n);
    if (state0_.empty() || kept.size() != cap0_) return;
    for (size_t i = 1; i < pairs.size(); ++i)
      if (!(pairs[i - 1].dist < pairs[i].dist)) return;  // a tie or a NaN
    if (pairs.empty() || std::isnan(pairs[0].dist)) return;
    float* d = dist0(n);
    uint64_t bits = kKnown;
    for (size_t i = 0; i < kept.size(); ++i) {
      auto at = std::find_if(pairs.begin(), pairs.end(), [&](const Pair& x) { return x.id == kept[i]; });
      d[i] = at->dist;
      if (i < accepted) bits |= uint64_t(1) << i;
    }
    state0_[n] = bits;
  }

  // The cut of n's full layer-0 list plus p, replayed from n's known
  // decisions: false, with nothing changed, when p's distance ties one of
  // the members' or is NaN. Hot path: no allocation.
  // Requires: n's write lock held, n's decisions known, p not a member.
  bool cut0_known(uint32_t n, uint32_t p) {
    uint32_t* s0 = slot0(n);
    // Requires: a known list is full.
    assert(s0[0] == cap0_);
    const size_t k = s0[0];
    float* d = dist0(n);
    const uint64_t old = state0_[n];
    float dp = dist(n, p);
    if (std::isnan(dp)) return false;
    struct Entry {
      uint32_t id;
      float dist;
      bool was_accepted;
      bool is_new;
    };
    Entry seq[kMaxKnownCap + 1];
    for (size_t i = 0; i < k; ++i) {
      if (d[i] == dp) return false;
      Entry e{s0[1 + i], d[i], bool(old >> i & 1), false};
      size_t j = i;
      for (; j > 0 && seq[j - 1].dist > e.dist; --j) seq[j] = seq[j - 1];
      seq[j] = e;
    }
    size_t at = k;
    while (at > 0 && seq[at - 1].dist > dp) --at;
    for (size_t j = k; j > at; --j) seq[j] = seq[j - 1];
    seq[at] = {p, dp, false, true};
    // Replay in ascending distance. The accepted before a member are the
    // old accepted less the lost plus the gained; so an old accepted
    // member needs testing only against the gained, and an old rejected
    // one stays rejected (its witness still stands) until one is lost.
    uint32_t accepted[kMaxKnownCap + 1], gained[kMaxKnownCap + 1];
    float accepted_dist[kMaxKnownCap + 1];
    size_t na = 0, ng = 0;
    bool lost = false;
    Entry rejected[kMaxKnownCap + 1];
    size_t nr = 0;
    for (size_t i = 0; i <= k; ++i) {
      const Entry& e = seq[i];
      bool accept;
      if (e.is_new)
        accept = !covered<M>(measure_, e.id, e.dist, accepted, na);
      else if (e.was_accepted)
        accept = !covered<M>(measure_, e.id, e.dist, gained, ng);
      else
        accept = lost && !covered<M>(measure_, e.id, e.dist, accepted, na);
      if (accept) {
        accepted_dist[na] = e.dist;
        accepted[na++] = e.id;
        if (!e.was_accepted) gained[ng++] = e.id;
      } else {
        lost = lost || e.was_accepted;
        rejected[nr++] = e;
      }
    }
    // Accepted first, then rejected, cut to cap0; distances follow.
    uint64_t bits = kKnown;
    size_t out = 0;
    for (size_t i = 0; i < na && out < k; ++i, ++out) {
      s0[1 + out] = accepted[i];
      d[out] = accepted_dist[i];
      bits |= uint64_t(1) << out;
    }
    for (size_t i = 0; i < nr && out < k; ++i, ++out) {
      s0[1 + out] = rejected[i].id;
      d[out] = rejected[i].dist;
    }
    state0_[n] = bits;
    return true;
  }

  // The members of n's over-full list to keep: the heuristic over them,
  // sorted by their distance from n.
  std::vector<uint32_t> cut(uint32_t n, const uint32_t* members, size_t count, uint64_t cap) {
    return select_indexed_t<M>(measured(n, members, count), cap, measure_);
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
  // Per node, the known decisions of its layer-0 list (kKnown and one bit
  // per accepted slot; 0 when not known) and its members' distances from
  // it, cap0 slots each; both empty when cap0 is past kMaxKnownCap.
  // (state0_ is below the size whose freed blocks the large allocator
  // keeps, so it comes from the ordinary heap, which the build trims.)
  std::vector<uint64_t> state0_;
  std::vector<float, LargeAllocator<float>> dist0_;
  std::vector<Lists> lists_;
  std::unique_ptr<SeqSpin[]> locks_;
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
