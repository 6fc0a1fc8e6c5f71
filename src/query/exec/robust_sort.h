// The stable sort behind every row ordering of the query layer. The
// orderings of queries are total preorders, but a sort over rows must not
// read out of bounds or run forever should one ever answer inconsistently,
// as the standard sorts may. These sorts only ever ask "is b Less than a?"
// and move elements between two buffers of fixed size, so whatever the
// comparison answers they finish in O(n log n) comparisons and return a
// permutation of their input. For a comparison that is a total preorder
// the result is the unique stable order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

namespace quendal::query {

enum class Ordering : int8_t { Less = -1, Equal = 0, Greater = 1 };

inline Ordering reverse(Ordering o) { return static_cast<Ordering>(-static_cast<int8_t>(o)); }

namespace robust_sort_detail {

inline constexpr size_t kRun = 16;

// Insertion sort of [first, last): an element moves left only past
// elements it is Less than, and never past the start.
template <typename T, typename Cmp>
void insertion_sort(T* first, T* last, Cmp& cmp) {
  for (T* i = first + 1; i < last; ++i) {
    if (cmp(*i, *(i - 1)) != Ordering::Less) continue;
    T tmp = std::move(*i);
    T* j = i;
    do {
      *j = std::move(*(j - 1));
      --j;
    } while (j > first && cmp(tmp, *(j - 1)) == Ordering::Less);
    *j = std::move(tmp);
  }
}

// Merges the runs [a, mid) and [mid, b) of `from` into the same positions
// of `to`; on ties the left run goes first.
template <typename T, typename Cmp>
void merge_runs(T* from, T* to, size_t a, size_t mid, size_t b, Cmp& cmp) {
  T* l = from + a;
  T* l_end = from + mid;
  T* r = l_end;
  T* r_end = from + b;
  T* out = to + a;
  if (r < r_end && cmp(*r, *(r - 1)) != Ordering::Less) {
    // Already in order: the runs just follow each other.
    while (l < r_end) *out++ = std::move(*l++);
    return;
  }
  // Hot loop: the source is chosen by a select rather than a branch, since
  // the comparison is unpredictable on unsorted input.
  while (l < l_end && r < r_end) {
    bool right = cmp(*r, *l) == Ordering::Less;
    T* src = right ? r : l;
    *out++ = std::move(*src);
    r += right;
    l += !right;
  }
  while (l < l_end) *out++ = std::move(*l++);
  while (r < r_end) *out++ = std::move(*r++);
}

}  // namespace robust_sort_detail

// Sorts stably by `cmp(a, b) -> Ordering`.
template <typename T, typename Cmp>
void robust_stable_sort(std::span<T> items, Cmp cmp) {
  using namespace robust_sort_detail;
  size_t n = items.size();
  if (n < 2) return;
  T* data = items.data();
  if (n <= kRun) {
    insertion_sort(data, data + n, cmp);
    return;
  }
  // Runs of equal length (at most kRun) and an odd number of merge passes:
  // the passes alternate between the buffer and the items, and an odd count
  // ends in the items, so no pass is spent copying back.
  unsigned passes = 1;
  while ((n + (size_t{1} << passes) - 1) >> passes > kRun) passes += 2;
  size_t run = (n + (size_t{1} << passes) - 1) >> passes;
  for (size_t a = 0; a < n; a += run) insertion_sort(data + a, data + std::min(n, a + run), cmp);
  std::vector<T> buffer(std::make_move_iterator(data), std::make_move_iterator(data + n));
  T* from = buffer.data();
  T* to = data;
  for (size_t width = run; width < n; width *= 2) {
    for (size_t a = 0; a < n; a += 2 * width) {
      size_t mid = std::min(n, a + width);
      size_t b = std::min(n, a + 2 * width);
      merge_runs(from, to, a, mid, b, cmp);
    }
    std::swap(from, to);
  }
  if (from != data)
    for (size_t i = 0; i < n; ++i) data[i] = std::move(from[i]);
}

template <typename T, typename Cmp>
void robust_stable_sort(std::vector<T>& items, Cmp cmp) {
  robust_stable_sort(std::span<T>(items), cmp);
}

}  // namespace quendal::query
