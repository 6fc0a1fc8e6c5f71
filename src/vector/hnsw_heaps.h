// The two priority queues of every HNSW search, with their exact tie
// rules, and the sort of a search's results.
//
// Distances compare as floats in which a NaN equals every distance, so the
// id order alone decides between a NaN and anything else. That is not a
// strict weak order, so these heaps are our own code (the standard heap
// algorithms may not be given such a comparison); a heap's shape stays
// sound whatever the comparisons answer.
//   candidates: the smallest distance first; among equal distances the
//               greater id first;
//   results:    the greatest distance on top; among equal distances the
//               smaller id on top (and removed first).
#pragma once

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace quendal {

template <typename Id>
struct Scored {
  Id id;
  float dist;
};

// -1, 0 or 1; 0 for equal distances and whenever a NaN is involved.
inline int compare_distance(float a, float b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Both orders take any item with an `id` and a `dist`.
struct NearestFirst {
  template <typename T>
  bool operator()(const T& a, const T& b) const {
    int c = compare_distance(a.dist, b.dist);
    return c != 0 ? c < 0 : a.id > b.id;
  }
};

struct FarthestFirst {
  template <typename T>
  bool operator()(const T& a, const T& b) const {
    int c = compare_distance(a.dist, b.dist);
    return c != 0 ? c > 0 : a.id < b.id;
  }
};

// A binary heap whose top is the item that `Before` puts first.
template <typename T, typename Before>
class Heap {
 public:
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  const T& top() const { return items_.front(); }
  void clear() { items_.clear(); }
  // The items in the heap's storage order.
  const std::vector<T>& storage() const { return items_; }

  void push(T item) {
    items_.push_back(item);
    size_t i = items_.size() - 1;
    while (i > 0) {
      size_t parent = (i - 1) / 2;
      if (!before_(items_[i], items_[parent])) break;
      std::swap(items_[i], items_[parent]);
      i = parent;
    }
  }

  T pop() {
    // Requires: not empty.
    assert(!items_.empty());
    T out = items_.front();
    items_.front() = items_.back();
    items_.pop_back();
    size_t i = 0, n = items_.size();
    for (;;) {
      size_t l = 2 * i + 1, r = l + 1, best = i;
      if (l < n && before_(items_[l], items_[best])) best = l;
      if (r < n && before_(items_[r], items_[best])) best = r;
      if (best == i) break;
      std::swap(items_[i], items_[best]);
      i = best;
    }
    return out;
  }

 private:
  std::vector<T> items_;
  Before before_;
};

// Sorts by ascending distance, stably; NaN distances go last (a total
// order, so the sort is well defined whatever the distances).
template <typename Item, typename Dist>
void stable_sort_by_distance(std::vector<Item>& items, Dist dist) {
  std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
    float x = dist(a), y = dist(b);
    bool xn = std::isnan(x), yn = std::isnan(y);
    if (xn != yn) return yn;
    return !xn && x < y;
  });
}

}  // namespace quendal
