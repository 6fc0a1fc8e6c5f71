// The metric-templated bodies of the layer search and the neighbour
// selection over a NodeId graph, shared by the k-nearest search
// (hnsw_search.cpp) and the one-at-a-time insertion (hnsw_insert.cpp).
// Included by those two files only.
//
// Hot path: each search reuses one per-thread scratch (visited set and
// heaps), so a query allocates nothing beyond its result list.
#pragma once

#include <cstring>

#include "vector/distance_kernels.h"
#include "vector/hnsw_search.h"

namespace quendal::hnsw_detail {

// A set of node ids for one search: open addressing over a power-of-two
// table whose slots carry the stamp of the search that filled them, so
// starting a new search clears nothing.
class VisitedIds {
 public:
  void begin() {
    if (++stamp_ == 0) {  // wrapped: really clear once
      std::fill(stamps_.begin(), stamps_.end(), 0);
      stamp_ = 1;
    }
    count_ = 0;
    if (stamps_.empty()) resize(256);
  }
  // Adds id; false when it was there already.
  bool insert(NodeId id) {
    if ((count_ + 1) * 2 > stamps_.size()) grow();
    for (size_t i = slot(id);; i = (i + 1) & (stamps_.size() - 1)) {
      if (stamps_[i] != stamp_) {
        stamps_[i] = stamp_;
        keys_[i] = id;
        ++count_;
        return true;
      }
      if (keys_[i] == id) return false;
    }
  }

 private:
  size_t slot(NodeId id) const {
    return static_cast<size_t>((id * 0x9E3779B97F4A7C15ull) >> 20) & (stamps_.size() - 1);
  }
  void resize(size_t cap) {
    stamps_.assign(cap, 0);
    keys_.assign(cap, 0);
  }
  void grow() {
    std::vector<uint32_t> old_stamps = std::move(stamps_);
    std::vector<NodeId> old_keys = std::move(keys_);
    uint32_t live = stamp_;
    resize(old_stamps.size() * 2);
    stamp_ = 1;
    count_ = 0;
    for (size_t i = 0; i < old_stamps.size(); ++i)
      if (old_stamps[i] == live) insert(old_keys[i]);
  }

  std::vector<uint32_t> stamps_;
  std::vector<NodeId> keys_;
  uint32_t stamp_ = 0;
  size_t count_ = 0;
};

struct SearchScratch {
  VisitedIds visited;
  Heap<Scored<NodeId>, NearestFirst> candidates;
  Heap<Scored<NodeId>, FarthestFirst> results;
};

inline SearchScratch& thread_scratch() {
  thread_local SearchScratch scratch;
  return scratch;
}

// The node's list at `layer`; null when the node is not in the graph or
// has no list there.
inline const std::vector<NodeId>* list_at(const IdMap<HnswLevels>& nodes, NodeId id, uint64_t layer) {
  const HnswLevels* levels = nodes.find(id);
  if (!levels || levels->size() <= layer) return nullptr;
  return &(*levels)[layer];
}

// Fills `out` with the layer search's results, ascending. `skip` (when not
// null) is never admitted: an insertion keeps the node it inserts out of
// its own results.
template <VectorMetric M>
void search_layer_into(const IdMap<HnswLevels>& nodes, std::span<const float> query, NodeId entry,
                       uint64_t ef, uint64_t layer, const VectorStore& vectors,
                       std::vector<Scored<NodeId>>& out, const NodeId* skip = nullptr) {
  out.clear();
  VectorPtr ev = vectors.find(entry);
  if (!ev) return;
  if (ef == 0) ef = 1;
  SearchScratch& s = thread_scratch();
  s.visited.begin();
  s.candidates.clear();
  s.results.clear();
  s.visited.insert(entry);
  if (skip) s.visited.insert(*skip);
  float d0 = distance<M>(query, *ev);
  s.candidates.push({entry, d0});
  s.results.push({entry, d0});
  while (!s.candidates.empty()) {
    Scored<NodeId> c = s.candidates.pop();
    if (c.dist > s.results.top().dist && s.results.size() >= ef) break;
    const std::vector<NodeId>* list = list_at(nodes, c.id, layer);
    if (!list) continue;
    for (NodeId n : *list) {
      if (!s.visited.insert(n)) continue;
      if (!list_at(nodes, n, layer)) continue;
      VectorPtr nv = vectors.find(n);
      if (!nv) continue;
      float d = distance<M>(query, *nv);
      bool full = s.results.size() >= ef;
      if (d < s.results.top().dist || !full) {
        s.candidates.push({n, d});
        s.results.push({n, d});
        if (full) s.results.pop();
      }
    }
  }
  out.assign(s.results.storage().begin(), s.results.storage().end());
  stable_sort_by_distance(out, [](const Scored<NodeId>& x) { return x.dist; });
}

template <VectorMetric M>
std::vector<NodeId> select_neighbors_t(std::span<const Scored<NodeId>> candidates, uint64_t m,
                                       const VectorStore& vectors) {
  std::vector<NodeId> accepted;
  if (m >= candidates.size()) {
    for (const Scored<NodeId>& c : candidates) accepted.push_back(c.id);
    return accepted;
  }
  std::vector<std::span<const float>> accepted_vectors;
  std::vector<NodeId> rejected;
  for (const Scored<NodeId>& c : candidates) {
    if (accepted.size() >= m) break;
    VectorPtr cv = vectors.find(c.id);
    if (!cv) continue;
    bool keep = true;
    for (std::span<const float> rv : accepted_vectors) {
      if (distance<M>(*cv, rv) < c.dist) {
        keep = false;
        break;
      }
    }
    if (keep) {
      accepted.push_back(c.id);
      accepted_vectors.push_back(*cv);
    } else {
      rejected.push_back(c.id);
    }
  }
  for (size_t i = 0; i < rejected.size() && accepted.size() < m; ++i) accepted.push_back(rejected[i]);
  return accepted;
}

}  // namespace quendal::hnsw_detail
