// The parallel loop: workers draw sub-ranges from one atomic cursor, so
// the positions are taken roughly in ascending order overall and idle
// workers pick up what is still waiting.
#include "vector/worker_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace quendal {

namespace {

std::atomic<size_t> g_fixed_workers{0};

size_t affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? size_t(n) : 1;
}

struct LoopState {
  std::atomic<uint64_t> next;
  std::atomic<bool> failed{false};
  std::mutex error_lock;
  std::string error;

  void fail(std::string message) {
    std::lock_guard<std::mutex> g(error_lock);
    if (!failed.exchange(true)) error = std::move(message);
  }
};

void run_worker(LoopState& state, uint32_t end, uint32_t chunk,
                const std::function<void(uint32_t, uint32_t)>& body) {
  try {
    while (!state.failed.load(std::memory_order_relaxed)) {
      uint64_t first = state.next.fetch_add(chunk, std::memory_order_relaxed);
      if (first >= end) break;
      body(uint32_t(first), uint32_t(std::min<uint64_t>(first + chunk, end)));
    }
  } catch (const std::exception& e) {
    state.fail(e.what());
  } catch (...) {
    state.fail("unknown failure");
  }
}

}  // namespace

size_t worker_count() {
  size_t fixed = g_fixed_workers.load(std::memory_order_relaxed);
  return fixed ? fixed : affinity_cpus();
}

void TEST_set_worker_count(size_t n) { g_fixed_workers.store(n, std::memory_order_relaxed); }

Status parallel_for(uint32_t begin, uint32_t end, const std::function<void(uint32_t, uint32_t)>& body) {
  if (begin >= end) return {};
  size_t workers = std::min<size_t>(worker_count(), end - begin);
  LoopState state;
  state.next = begin;
  if (workers <= 1) {
    run_worker(state, end, end - begin, body);
  } else {
    // Small sub-ranges keep the workers near one another in position
    // order, which matters for the graph's early, defining insertions.
    uint32_t chunk = uint32_t(std::clamp<uint64_t>((end - begin) / (workers * 64), 1, 64));
    // The calling thread is one of the workers: it is running already,
    // and a short loop (an exact vector scan) pays for one thread fewer.
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    for (size_t w = 1; w < workers; ++w) {
      try {
        threads.emplace_back([&] { run_worker(state, end, chunk, body); });
      } catch (const std::system_error&) {
        break;  // run with the workers that did start
      }
    }
    run_worker(state, end, chunk, body);
    for (std::thread& t : threads) t.join();
  }
  if (state.failed) return make_error("parallel build failed: " + state.error);
  return {};
}

}  // namespace quendal
