// The exact vector scans without an index. The row kernels must give each
// row the single kernel's bits whatever the run's length, width and norms,
// on both kernel paths. The k-nearest scan, the limited vector ordering
// and the limited score-leaf ordering must give exactly what a plain scan
// gives (every distance by the single kernel, a stable sort, the first k),
// with ties in row or list order, whether the scan runs on one thread or
// is split over several, and with a NaN distance where the orders put it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "query/exec/least_k_scan.h"
#include "query/exec/vector_steps.h"
#include "vector/distance_kernels.h"
#include "vector/row_distances.h"
#include "vector/vector_store.h"
#include "vector/worker_pool.h"

using namespace quendal;
using quendal::query::Step;

namespace {

uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

std::vector<float> random_vector(std::mt19937& rng, size_t n) {
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

constexpr VectorMetric kMetrics[] = {VectorMetric::Cosine, VectorMetric::L2, VectorMetric::Dot, VectorMetric::L1};

// ---- Row kernels ------------------------------------------------------------

struct RunCase {
  size_t width;  // floats per row
  size_t n;      // floats measured (n <= width)
  size_t count;  // rows
};

class RowRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(RowRuns, EachRowHasTheSingleKernelsBits) {
  const RunCase c = GetParam();
  for (bool scalar : {false, true}) {
    TEST_force_scalar_kernels(scalar);
    std::mt19937 rng(unsigned(c.width * 131 + c.count));
    std::vector<float> rows(c.width * c.count + 1), norms(c.count);
    for (float& x : rows) x = random_vector(rng, 1)[0];
    if (c.count > 2) std::fill(rows.begin() + c.width, rows.begin() + 2 * c.width, 0.0f);  // a zero row
    for (size_t r = 0; r < c.count; ++r) norms[r] = vector_norm_n(rows.data() + r * c.width, c.width);
    for (bool zero_query : {false, true}) {
      std::vector<float> q = zero_query ? std::vector<float>(c.n, 0.0f) : random_vector(rng, c.n);
      const float qnorm = vector_norm_n(q.data(), c.n);
      if (c.count > 0 && c.n == c.width && !zero_query) {
        // Row 0 is the query scaled: a cosine that may round past 1.
        for (size_t i = 0; i < c.n; ++i) rows[i] = q[i] * 3.0f;
        norms[0] = vector_norm_n(rows.data(), c.width);
      }
      for (VectorMetric m : kMetrics) {
        for (bool normed : {false, true}) {
          std::vector<float> out(c.count + 1, -7.0f);
          RowRun run{rows.data(), c.width, c.count, normed ? norms.data() : nullptr};
          row_distances(m, q.data(), qnorm, run, c.n, out.data());
          for (size_t r = 0; r < c.count; ++r) {
            const float* row = rows.data() + r * c.width;
            float want = with_metric(m, [&]<VectorMetric M>() { return distance_n<M>(q.data(), row, c.n); });
            ASSERT_EQ(bits(out[r]), bits(want)) << vector_metric_name(m) << " row " << r << (scalar ? " scalar" : "")
                                                << (normed ? " normed" : "");
          }
          EXPECT_EQ(out[c.count], -7.0f) << "wrote past the run";
        }
      }
    }
  }
  TEST_force_scalar_kernels(false);
}

INSTANTIATE_TEST_SUITE_P(WidthsAndCounts, RowRuns,
                         ::testing::Values(RunCase{128, 128, 50}, RunCase{128, 128, 8}, RunCase{16, 16, 7},
                                           RunCase{9, 9, 33}, RunCase{7, 7, 17}, RunCase{131, 131, 40},
                                           RunCase{24, 20, 19}, RunCase{1, 1, 9}, RunCase{0, 0, 9},
                                           RunCase{64, 64, 0}));

// ---- The scans against a plain scan -------------------------------------------

// A store of `rows` vectors of width 24 drawn from a few bases, so that
// many distances tie; ids in a scrambled order. `huge` adds rows whose Dot
// distance to a huge query is NaN (inf + -inf).
VectorStore tied_store(size_t rows, unsigned seed, bool huge = false) {
  std::mt19937 rng(seed);
  std::vector<std::vector<float>> bases;
  for (int b = 0; b < 5; ++b) bases.push_back(random_vector(rng, 24));
  VectorStore s;
  for (size_t i = 0; i < rows; ++i) {
    NodeId id = (i * 7919) % 100003 + 1;
    if (huge && i % 97 == 3) {
      std::vector<float> v(24, 3e38f);
      v[1] = -3e38f;
      s.set(id, v);
    } else {
      s.set(id, i % 3 == 0 ? bases[i % 5] : random_vector(rng, 24));
    }
  }
  return s;
}

// The plain scan: each listed node's distance by the single kernel (none
// for a node without a vector: `missing`), the stable sort by key(d)
// (NaN last when nan_last, else comparing Equal to everything), the first k.
template <typename Key>
std::vector<uint64_t> plain_first_k(const VectorStore& s, VectorMetric m, const std::vector<float>& q,
                                    const std::vector<uint64_t>& list, uint64_t k, float missing, Key key,
                                    bool nan_last) {
  std::vector<std::pair<float, uint64_t>> keyed;
  for (uint64_t id : list) {
    VectorPtr v = s.find(id);
    float d = missing;
    if (v) {
      size_t n = std::min(v->size(), q.size());
      d = key(with_metric(m, [&]<VectorMetric M>() { return distance_n<M>(v->data(), q.data(), n); }));
    }
    keyed.push_back({d, id});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    if (nan_last && std::isnan(a.first) != std::isnan(b.first)) return std::isnan(b.first);
    return a.first < b.first;
  });
  std::vector<uint64_t> out;
  for (size_t i = 0; i < keyed.size() && i < k; ++i) out.push_back(keyed[i].second);
  return out;
}

std::vector<uint64_t> row_order(const VectorStore& s) { return {s.row_ids(), s.row_ids() + s.rows()}; }

float same(float d) { return d; }

struct ScanSplit {
  size_t workers;
  size_t split_floats;  // 0: the default (no split for these sizes)
};

class ExactScans : public ::testing::TestWithParam<ScanSplit> {
 protected:
  void SetUp() override {
    TEST_set_worker_count(GetParam().workers);
    query::TEST_set_scan_split_floats(GetParam().split_floats);
  }
  void TearDown() override {
    TEST_set_worker_count(0);
    query::TEST_set_scan_split_floats(0);
    TEST_force_scalar_kernels(false);
  }
};

TEST_P(ExactScans, NearestKIsThePlainScansHead) {
  std::mt19937 rng(5);
  for (bool scalar : {false, true}) {
    TEST_force_scalar_kernels(scalar);
    for (size_t rows : {1, 9, 700, 2100}) {
      VectorStore s = tied_store(rows, unsigned(rows), true);
      for (VectorMetric m : kMetrics) {
        for (uint64_t k : {0, 1, 10, 64, 5000}) {
          std::vector<float> q = random_vector(rng, 24);
          if (m == VectorMetric::Dot && k == 10) q.assign(24, 3e38f);  // NaN distances, kept last
          std::vector<uint64_t> got;
          query::vector_near(got, true, query::VectorField{&s, nullptr, m, std::nullopt}, Step::VectorNear{"emb", q, k});
          EXPECT_EQ(got, plain_first_k(s, m, q, row_order(s), k, 0.0f, same, true))
              << vector_metric_name(m) << " rows " << rows << " k " << k << (scalar ? " scalar" : "");
        }
      }
    }
  }
}

TEST_P(ExactScans, LimitedOrderingsAreTheFullOrdersHead) {
  std::mt19937 rng(6);
  VectorStore s = tied_store(1500, 3);
  s.set(999999, {1.0f, 2.0f, 3.0f});  // another length: measured over the common prefix
  // The list: every row in row order, then a shuffled copy with nodes
  // that have no vector and repeats.
  std::vector<uint64_t> in_order = row_order(s);
  std::vector<uint64_t> shuffled = in_order;
  for (uint64_t extra : {999999ull, 424242ull, 424243ull, 5ull}) shuffled.push_back(extra);
  shuffled.insert(shuffled.end(), in_order.begin(), in_order.begin() + 300);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  for (const std::vector<uint64_t>* list : {&in_order, &shuffled}) {
    for (VectorMetric m : kMetrics) {
      std::vector<float> q = random_vector(rng, 24);
      for (uint64_t limit : {0, 1, 10, 333}) {
        std::vector<uint64_t> got = *list;
        query::sort_by_vector(got, &s, Step::SortByVector{"emb", q, m}, limit);
        EXPECT_EQ(got, plain_first_k(s, m, q, *list, limit, FLT_MAX, same, false))
            << "vector order " << vector_metric_name(m) << " limit " << limit;
        for (bool ascending : {true, false}) {
          // The value a score leaf reads, descending as its negation.
          auto key = [&](float d) {
            float v = m == VectorMetric::Cosine ? 1.0f - d : m == VectorMetric::Dot ? -d : d;
            return ascending ? v : -v;
          };
          VectorStores stores;
          stores.emplace("emb", s);
          // A node without a vector ranks past every finite key: the
          // lowest similarity, the largest distance.
          const bool similarity = m == VectorMetric::Cosine || m == VectorMetric::Dot;
          const float missing = similarity == ascending ? -INFINITY : INFINITY;
          auto head = query::vector_leaf_first(stores, m, "emb", q, *list, ascending, limit);
          ASSERT_TRUE(head.has_value());
          EXPECT_EQ(*head, plain_first_k(s, m, q, *list, limit, missing, key, false))
              << "score leaf " << vector_metric_name(m) << " limit " << limit << (ascending ? " asc" : " desc");
        }
      }
    }
  }
}

TEST_P(ExactScans, ALimitedOrderWithANaNDistancePutsItAfterEveryNumber) {
  VectorStore s = tied_store(800, 4, true);
  std::vector<float> q(24, 3e38f);
  std::vector<uint64_t> list = row_order(s);
  // The vector order: NaN distances last, in list order, limited or not.
  std::vector<uint64_t> full = list;
  query::sort_by_vector(full, &s, Step::SortByVector{"emb", q, VectorMetric::Dot});
  EXPECT_EQ(full, plain_first_k(s, VectorMetric::Dot, q, list, list.size(), FLT_MAX, same, true));
  for (uint64_t limit : {1, 10, 790}) {
    std::vector<uint64_t> limited = list;
    query::sort_by_vector(limited, &s, Step::SortByVector{"emb", q, VectorMetric::Dot}, limit);
    EXPECT_EQ(limited, std::vector<uint64_t>(full.begin(), full.begin() + limit)) << limit;
  }
  // A score leaf ascending keeps NaN last too; descending puts it first,
  // which is left to the full sort.
  VectorStores stores;
  stores.emplace("emb", s);
  auto negated = [](float d) { return -d; };
  auto head = query::vector_leaf_first(stores, VectorMetric::Dot, "emb", q, list, true, 790);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head, plain_first_k(s, VectorMetric::Dot, q, list, 790, 0.0f, negated, true));
  EXPECT_FALSE(query::vector_leaf_first(stores, VectorMetric::Dot, "emb", q, list, false, 10).has_value());
}

INSTANTIATE_TEST_SUITE_P(Threads, ExactScans,
                         ::testing::Values(ScanSplit{1, 0}, ScanSplit{2, 1}, ScanSplit{3, 1}, ScanSplit{8, 5000}),
                         [](const auto& info) {
                           return "workers" + std::to_string(info.param.workers) + "_split" +
                                  std::to_string(info.param.split_floats);
                         });

}  // namespace
