// The blocked, split scan of least_k_scan.h. Parts are whole blocks, so a
// block's rows stay together for the eight-row kernels; a part whose
// thread cannot be had runs on the calling thread (the pool runs what it
// could not hand out), and a failed pool run is redone on the calling
// thread, so the call always answers.
#include "query/exec/least_k_scan.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "query/exec/nearest_k.h"
#include "vector/worker_pool.h"

namespace quendal::query {

namespace {

// The floats one part reads at least. Parts are several per thread on a
// large field, handed out as the threads come free, so that a thread the
// system holds back delays the answer by a small part, not by half of it;
// a field of fewer than two parts is scanned on the calling thread.
constexpr size_t kDefaultSplitFloats = size_t(1) << 18;
std::atomic<size_t> g_split_floats{0};

size_t split_floats() {
  size_t fixed = g_split_floats.load(std::memory_order_relaxed);
  return fixed ? fixed : kDefaultSplitFloats;
}

// Scans positions [first, last) into `best`; whether a key was NaN.
// Hot loop: one comparison turns away a key that cannot enter.
bool scan_part(size_t first, size_t last, const FillKeys& fill, NearestK& best) {
  float keys[kScanBlock];
  bool nan = false;
  for (size_t at = first; at < last; at += kScanBlock) {
    const size_t end = std::min(last, at + kScanBlock);
    fill(at, end, keys);
    for (size_t i = 0; i < end - at; i += 8) {
      // Eight keys against the bar without a branch, then the few that
      // pass one by one. No NaN is at or above the bar, so every NaN passes.
      const size_t m = std::min<size_t>(8, end - at - i);
      const float bar = best.bar();
      bool any = false;
      for (size_t j = 0; j < m; ++j) any |= !(keys[i + j] >= bar);
      if (!any) continue;
      for (size_t j = i; j < i + m; ++j) {
        if (keys[j] >= best.bar()) continue;
        nan |= std::isnan(keys[j]);
        best.offer(keys[j], at + j, at + j);
      }
    }
  }
  return nan;
}

LeastK finish(NearestK& best, bool nan) {
  LeastK out;
  best.finish(out.positions);
  out.saw_nan = nan;
  return out;
}

}  // namespace

void TEST_set_scan_split_floats(size_t floats) { g_split_floats.store(floats, std::memory_order_relaxed); }

LeastK least_k_scan(size_t count, uint64_t k, size_t floats_per_position, const FillKeys& fill) {
  const size_t blocks = (count + kScanBlock - 1) / kScanBlock;
  const size_t per_block = std::max<size_t>(floats_per_position, 1) * kScanBlock;
  const size_t parts = worker_count() <= 1 ? 1 : std::min(blocks, blocks * per_block / split_floats());
  NearestK whole(k);
  if (parts <= 1) return finish(whole, scan_part(0, count, fill, whole));

  // Part p: blocks [p * blocks / parts, (p + 1) * blocks / parts).
  auto bound = [&](size_t p) { return std::min(count, p * blocks / parts * kScanBlock); };
  std::vector<NearestK> heaps(parts, NearestK(k));
  std::vector<char> nan(parts, 0);
  Status run = parallel_for(0, uint32_t(parts), [&](uint32_t first, uint32_t last) {
    for (uint32_t p = first; p < last; ++p) nan[p] = scan_part(bound(p), bound(p + 1), fill, heaps[p]);
  });
  if (!run) return finish(whole, scan_part(0, count, fill, whole));
  bool any_nan = false;
  for (size_t p = 0; p < parts; ++p) {
    any_nan |= nan[p] != 0;
    for (const NearestK::Ranked& r : heaps[p].finish()) whole.offer_ranked(r);
  }
  return finish(whole, any_nan);
}

}  // namespace quendal::query
