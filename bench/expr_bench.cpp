// Speed of the query expressions' hot paths, printed as "name value" lines:
// the robust stable sort next to std::stable_sort over the same keys.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "query/robust_sort.h"
#include "query/sort_keys.h"

using namespace quendal;
using namespace quendal::query;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <typename Fn>
double best_of(int rounds, Fn fn) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) best = std::min(best, fn());
  return best;
}

struct Row {
  uint64_t id;
  double key;
};

void bench_sort(size_t n, int rounds) {
  std::mt19937_64 rng(1);
  std::vector<Row> rows(n);
  for (size_t i = 0; i < n; ++i) rows[i] = {i, static_cast<double>(rng() % 1000000)};

  double ours = best_of(rounds, [&] {
    std::vector<Row> copy = rows;
    auto start = std::chrono::steady_clock::now();
    robust_stable_sort(copy, [](const Row& a, const Row& b) {
      return a.key < b.key ? Ordering::Less : b.key < a.key ? Ordering::Greater : Ordering::Equal;
    });
    return seconds_since(start);
  });
  double standard = best_of(rounds, [&] {
    std::vector<Row> copy = rows;
    auto start = std::chrono::steady_clock::now();
    std::stable_sort(copy.begin(), copy.end(), [](const Row& a, const Row& b) { return a.key < b.key; });
    return seconds_since(start);
  });

  // The same keys as JSON values under the ORDER BY value ordering.
  struct JsonRow {
    uint64_t id;
    json::Value key;
  };
  std::vector<JsonRow> json_rows;
  json_rows.reserve(n);
  for (const Row& r : rows) json_rows.push_back({r.id, json::Value(r.key)});
  double json_sort = best_of(rounds, [&] {
    std::vector<JsonRow> copy = json_rows;
    auto start = std::chrono::steady_clock::now();
    robust_stable_sort(copy, [](const JsonRow& a, const JsonRow& b) { return compare_sort_keys(&a.key, &b.key); });
    return seconds_since(start);
  });

  std::printf("sort_rows %zu\n", n);
  std::printf("sort_robust_s %.4f\n", ours);
  std::printf("sort_std_stable_s %.4f\n", standard);
  std::printf("sort_json_keys_s %.4f\n", json_sort);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  bench_sort(1000000, rounds);
  return 0;
}
