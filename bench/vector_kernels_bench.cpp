// The four distance kernels, plain loops against AVX2/FMA, on 128- and
// 768-value vectors: nanoseconds per call (median of several runs) for
// each, one line per (metric, dim): "<metric> <dim> <scalar_ns> <simd_ns>".
// L1 has no vectorised kernel; both of its figures are the plain loop.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "vector/distance_kernels.h"

using namespace quendal;

namespace {

volatile float g_sink;

template <typename F>
double ns_per_call(F&& f, size_t calls) {
  std::vector<double> runs;
  for (int r = 0; r < 7; ++r) {
    auto start = std::chrono::steady_clock::now();
    float acc = 0;
    for (size_t i = 0; i < calls; ++i) acc += f(i);
    g_sink = acc;
    auto end = std::chrono::steady_clock::now();
    runs.push_back(std::chrono::duration<double, std::nano>(end - start).count() / calls);
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

}  // namespace

int main() {
  std::mt19937 rng(1);
  std::normal_distribution<float> g;
  const size_t kVectors = 256;
  for (size_t dim : {size_t(128), size_t(768)}) {
    std::vector<float> data(kVectors * dim);
    for (float& x : data) x = g(rng);
    size_t calls = 4'000'000 / dim * 16;
    auto pair = [&](size_t i) {
      return std::pair<const float*, const float*>(&data[(i % kVectors) * dim], &data[((i * 7 + 3) % kVectors) * dim]);
    };
    struct Kernel {
      const char* name;
      float (*scalar)(const float*, const float*, size_t);
      float (*simd)(const float*, const float*, size_t);
    } kernels[] = {
        {"Cosine", cosine_scalar, cosine_avx2},
        {"L2", l2sq_scalar, l2sq_avx2},
        {"Dot", dot_scalar, dot_avx2},
        {"L1", l1_scalar, l1_scalar},
    };
    for (const Kernel& k : kernels) {
      double s = ns_per_call([&](size_t i) { auto [a, b] = pair(i); return k.scalar(a, b, dim); }, calls);
      double v = simd_enabled()
                     ? ns_per_call([&](size_t i) { auto [a, b] = pair(i); return k.simd(a, b, dim); }, calls)
                     : s;
      std::printf("%s %zu %.2f %.2f\n", k.name, dim, s, v);
    }
  }
  return 0;
}
