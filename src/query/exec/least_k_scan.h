// The k least keys of a run of positions, for the exact vector scans: the
// caller fills the keys of a block of positions at a time (distances to
// stored rows, or a score leaf's ordering key), the scan keeps the k
// least by (key, position), NaN last. A long run is cut into contiguous
// parts scanned by the worker pool's threads, each into a heap of its own,
// and the heaps merge by the same order, so the answer is the same bits
// and the same tie order whatever the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace quendal::query {

// Positions per call of the fill.
inline constexpr size_t kScanBlock = 512;

// fill(first, last, keys): the keys of positions [first, last) into
// keys[0 .. last - first), with last - first <= kScanBlock. Called from
// several threads at once for disjoint blocks.
using FillKeys = std::function<void(size_t first, size_t last, float* keys)>;

struct LeastK {
  // The kept positions, least first.
  std::vector<uint64_t> positions;
  // Whether any key was NaN.
  bool saw_nan = false;
};

// The k least of positions [0, count). `floats_per_position`: the floats a
// fill reads per position, which decides whether splitting pays.
LeastK least_k_scan(size_t count, uint64_t k, size_t floats_per_position, const FillKeys& fill);

// Test hook: the floats a part must read at least before a scan is split
// (0 restores the default), so that small stores take the split path.
void TEST_set_scan_split_floats(size_t floats);

}  // namespace quendal::query
