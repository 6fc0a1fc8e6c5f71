// The data-parallel loop of the bulk HNSW build and the exact vector
// scans, on threads of our own.
// One call runs body over a range of u32 positions: the range is handed
// out in contiguous sub-ranges, each run by one worker in ascending order;
// the calling thread is one of the workers and returns when every position
// is done. An exception
// thrown by the body is caught in its worker, stops the hand-out of further
// sub-ranges, and comes back as the call's error once every worker has
// ended, so nothing is left running or locked.
//
// The number of workers is the number of CPUs this process may run on
// (its affinity mask, not the machine's core count); tests may fix it.
// With one worker the positions run in ascending order on the calling
// thread, so the work is deterministic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/result.h"

namespace quendal {

// Runs body(first, last) over disjoint sub-ranges [first, last) covering
// [begin, end).
Status parallel_for(uint32_t begin, uint32_t end, const std::function<void(uint32_t, uint32_t)>& body);

// The workers a parallel loop uses.
size_t worker_count();
// Test hook: fixes the worker count (0 restores the affinity default).
void TEST_set_worker_count(size_t n);

}  // namespace quendal
