// The k least of a stream of keyed candidates: the bounded heap of the
// vector steps' exact scans. Candidates rank by ascending key, NaN keys
// last, then by their order number (the position they were offered at in
// the scan's order): a strict total order, so the heap keeps exactly the
// first k of the full sorted list, and heaps kept over disjoint parts of a
// scan merge into the heap of the whole scan.
//
// Hot path: once the heap is full, a candidate that cannot enter is
// turned away by one comparison against the key of the worst kept one
// (bar()), which a scan may also make before it offers.
#pragma once

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace quendal::query {

class NearestK {
 public:
  struct Ranked {
    float key;
    uint64_t order;
    uint64_t id;
  };

  explicit NearestK(uint64_t k) : k_(k) { heap_.reserve(size_t(std::min<uint64_t>(k, 1u << 16))); }

  // A key at or above this cannot enter (as a later candidate); NaN, which
  // no key is at or above, while the heap has room or its worst key is NaN.
  float bar() const { return bar_; }

  // Offers a candidate whose order number is above every earlier one's.
  void offer(float key, uint64_t order, uint64_t id) {
    if (key >= bar_) return;
    offer_ranked({key, order, id});
  }
  // Offers a candidate with any order number.
  void offer_ranked(const Ranked& r) {
    if (heap_.size() == k_ && (k_ == 0 || !before(r, heap_.front()))) return;
    take(r);
  }

  // The kept candidates, first first; the heap is left empty.
  std::vector<Ranked> finish() {
    std::sort_heap(heap_.begin(), heap_.end(), before);
    return std::move(heap_);
  }
  // The kept ids, first first, become the list.
  void finish(std::vector<uint64_t>& list) {
    std::vector<Ranked> kept = finish();
    list.resize(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) list[i] = kept[i].id;
  }

 private:
  static bool before(const Ranked& a, const Ranked& b) {
    bool an = std::isnan(a.key), bn = std::isnan(b.key);
    if (an != bn) return bn;
    if (!an && a.key != b.key) return a.key < b.key;
    return a.order < b.order;
  }

  // Requires: the heap is not full, or r goes before its worst.
  void take(const Ranked& r) {
    assert(heap_.size() < k_ || before(r, heap_.front()));
    if (heap_.size() < k_) {
      heap_.push_back(r);
      std::push_heap(heap_.begin(), heap_.end(), before);
    } else {
      std::pop_heap(heap_.begin(), heap_.end(), before);
      heap_.back() = r;
      std::push_heap(heap_.begin(), heap_.end(), before);
    }
    // A later candidate (higher order) enters only below the worst key,
    // or with any number when the worst key is NaN.
    if (heap_.size() == k_) bar_ = heap_.front().key;
  }

  uint64_t k_;
  std::vector<Ranked> heap_;
  float bar_ = std::numeric_limits<float>::quiet_NaN();
};

}  // namespace quendal::query
