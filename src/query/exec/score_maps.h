// The per-query score maps. Before any row is made, a query computes every
// BM25 search and every vector comparison its score expressions name, once
// for all nodes, and keeps the results here; evaluating a score per node is
// then a lookup. BM25 results are keyed by (field, query text), vector
// results by (metric, field, query vector): two leaves that compare one
// field with different vectors get maps of their own.
//
// Lookups take views of the key, so evaluating a leaf allocates nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "query/plan/vector_metric.h"

namespace quendal::query {

struct Bm25TermKey {
  std::string field;
  std::string query;
};

struct Bm25TermView {
  std::string_view field;
  std::string_view query;
};

struct VectorTermKey {
  VectorMetric metric;
  std::string field;
  std::vector<float> query;
};

struct VectorTermView {
  VectorMetric metric;
  std::string_view field;
  std::span<const float> query;
};

// Orders keys and views alike. Query vectors compare by the bit patterns
// of their floats, so every vector (NaN and -0.0 included) is one key.
struct TermLess {
  using is_transparent = void;

  static Bm25TermView view(const Bm25TermKey& k) { return {k.field, k.query}; }
  static Bm25TermView view(const Bm25TermView& k) { return k; }
  static VectorTermView view(const VectorTermKey& k) { return {k.metric, k.field, k.query}; }
  static VectorTermView view(const VectorTermView& k) { return k; }

  static int compare(const Bm25TermView& a, const Bm25TermView& b) {
    if (int c = a.field.compare(b.field)) return c;
    return a.query.compare(b.query);
  }
  static int compare(const VectorTermView& a, const VectorTermView& b) {
    if (a.metric != b.metric) return a.metric < b.metric ? -1 : 1;
    if (int c = a.field.compare(b.field)) return c;
    size_t n = std::min(a.query.size(), b.query.size());
    for (size_t i = 0; i < n; ++i) {
      uint32_t x, y;
      std::memcpy(&x, &a.query[i], 4);
      std::memcpy(&y, &b.query[i], 4);
      if (x != y) return x < y ? -1 : 1;
    }
    if (a.query.size() != b.query.size()) return a.query.size() < b.query.size() ? -1 : 1;
    return 0;
  }

  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return compare(view(a), view(b)) < 0;
  }
};

// The distinct BM25 searches of a query, in key order.
using Bm25TermSet = std::set<Bm25TermKey, TermLess>;
// The distinct vector comparisons of a query (the key holds the vector).
using VectorTermSet = std::set<VectorTermKey, TermLess>;

// Node id to the node's BM25 score for one (field, query).
using Bm25ScoreMaps = std::map<Bm25TermKey, std::unordered_map<uint64_t, double>, TermLess>;
// Node id to the node's value for one (metric, field, query vector):
// cosine similarity, squared L2 distance, dot product or L1 distance.
using VectorScoreMaps = std::map<VectorTermKey, std::unordered_map<uint64_t, float>, TermLess>;

}  // namespace quendal::query
