// A hash set of node ids for the pipeline's membership tests: the reached
// set of a graph step, the candidates of an index path, the right side of
// a set operation. Open addressing over one array of keys, sized once from
// the expected count, so a probe touches one cache line and inserting
// allocates nothing until the set outgrows its first size. Ids are hashes
// already; they are mixed with the per-process seed of the id maps, so the
// iteration order (used by the graph steps, whose order is not promised)
// differs between processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/id_map.h"

namespace quendal::query {

class IdSet {
 public:
  IdSet() = default;
  explicit IdSet(size_t expected) { reserve(expected); }
  explicit IdSet(std::span<const uint64_t> ids) {
    reserve(ids.size());
    for (uint64_t id : ids) insert(id);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void reserve(size_t expected) {
    size_t cap = 16;
    while (cap * 3 < expected * 4 + 4) cap *= 2;
    if (cap > slots_.size()) rehash(cap);
  }

  // True when id was not in the set.
  bool insert(uint64_t id) {
    if ((size_ + 1) * 4 > slots_.size() * 3) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    if (id == kEmpty) {
      if (has_empty_key_) return false;
      has_empty_key_ = true;
      ++size_;
      return true;
    }
    for (size_t i = home(id);; i = (i + 1) & mask_) {
      if (slots_[i] == kEmpty) {
        slots_[i] = id;
        ++size_;
        return true;
      }
      if (slots_[i] == id) return false;
    }
  }

  bool contains(uint64_t id) const {
    if (id == kEmpty) return has_empty_key_;
    if (slots_.empty()) return false;
    for (size_t i = home(id);; i = (i + 1) & mask_) {
      if (slots_[i] == id) return true;
      if (slots_[i] == kEmpty) return false;
    }
  }

  // Calls f(id) for every member, in slot order.
  template <typename F>
  void for_each(F&& f) const {
    if (has_empty_key_) f(kEmpty);
    for (uint64_t s : slots_)
      if (s != kEmpty) f(s);
  }

 private:
  // The one key value that marks a free slot; held aside when inserted.
  static constexpr uint64_t kEmpty = 0;

  size_t home(uint64_t id) const {
    return static_cast<size_t>(((id ^ seed_) * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  void rehash(size_t cap) {
    std::vector<uint64_t> old(cap, kEmpty);
    old.swap(slots_);
    mask_ = cap - 1;
    shift_ = 64;
    for (size_t c = cap; c > 1; c >>= 1) --shift_;
    for (uint64_t s : old) {
      if (s == kEmpty) continue;
      size_t i = home(s);
      while (slots_[i] != kEmpty) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<uint64_t> slots_;
  size_t size_ = 0;
  size_t mask_ = 0;
  int shift_ = 64;
  bool has_empty_key_ = false;
  uint64_t seed_ = id_map_seed();
};

}  // namespace quendal::query
