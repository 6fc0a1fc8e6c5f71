// The parallel loop: every position runs exactly once, on the calling
// thread among the workers, whatever the worker count; a body that throws
// ends the call with an error once every worker has stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vector/worker_pool.h"

using namespace quendal;

namespace {

class ParallelLoop : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override { TEST_set_worker_count(GetParam()); }
  void TearDown() override { TEST_set_worker_count(0); }
};

TEST_P(ParallelLoop, RunsEveryPositionOnce) {
  for (uint32_t n : {1u, 2u, 7u, 1000u}) {
    std::vector<std::atomic<int>> runs(n + 3);
    Status s = parallel_for(3, n + 3, [&](uint32_t first, uint32_t last) {
      ASSERT_LT(first, last);
      for (uint32_t i = first; i < last; ++i) runs[i].fetch_add(1);
    });
    ASSERT_TRUE(s.ok());
    for (uint32_t i = 0; i < n + 3; ++i) EXPECT_EQ(runs[i].load(), i < 3 ? 0 : 1) << "position " << i;
  }
}

TEST_P(ParallelLoop, TheCallingThreadIsAWorker) {
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> on_caller{false};
  ASSERT_TRUE(parallel_for(0, 64, [&](uint32_t, uint32_t) {
                if (std::this_thread::get_id() == caller) on_caller = true;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
              }).ok());
  EXPECT_TRUE(on_caller.load());
}

TEST_P(ParallelLoop, AThrowingBodyEndsWithAnError) {
  std::atomic<int> runs{0};
  Status s = parallel_for(0, 500, [&](uint32_t, uint32_t last) {
    runs.fetch_add(1);
    if (last > 100) throw std::runtime_error("boom");
  });
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message.find("boom"), std::string::npos);
  EXPECT_GT(runs.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Workers, ParallelLoop, ::testing::Values(1, 2, 4));

}  // namespace
