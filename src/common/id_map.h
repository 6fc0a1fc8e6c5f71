// A flat hash map keyed by 64-bit ids (node ids, type and collection
// hashes). Keys and values sit in two parallel arrays probed linearly, so a
// lookup touches one or two cache lines and an entry costs no allocation of
// its own. The keys are hashes already; they are mixed with a per-process
// seed so that iteration order is not fixed and crafted keys cannot line up
// on one probe chain. Iteration order is unspecified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/prefetch.h"

namespace quendal {

// The per-process seed of every IdMap (drawn once, at first use).
uint64_t id_map_seed();

template <typename V>
class IdMap {
 public:
  IdMap() = default;
  IdMap(const IdMap&) = default;
  IdMap& operator=(const IdMap&) = default;
  // A moved-from map is empty and usable: its counts leave with its arrays.
  IdMap(IdMap&& other) noexcept { take(other); }
  IdMap& operator=(IdMap&& other) noexcept {
    if (this != &other) take(other);
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  V* find(uint64_t key) {
    if (size_ == 0) return nullptr;
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      if (!used_[i]) return nullptr;
      if (keys_[i] == key) return &values_[i];
    }
  }
  const V* find(uint64_t key) const { return const_cast<IdMap*>(this)->find(key); }
  // Asks the cache for the slot where a lookup of `key` starts, so that a
  // loop can look a few keys ahead.
  void prefetch(uint64_t key) const {
    if (size_ == 0) return;
    size_t i = home(key);
    prefetch_read(used_.data() + i);
    prefetch_read(keys_.data() + i);
    prefetch_read(values_.data() + i);
  }
  bool contains(uint64_t key) const { return find(key) != nullptr; }

  // The value under key, default-constructed when missing.
  V& operator[](uint64_t key) { return *try_emplace(key).first; }

  // Inserts a default value when key is missing; returns the value and
  // whether it was inserted.
  std::pair<V*, bool> try_emplace(uint64_t key) {
    if ((size_ + 1) * 4 > used_.size() * 3) grow();
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      if (!used_[i]) {
        used_[i] = 1;
        keys_[i] = key;
        ++size_;
        return {&values_[i], true};
      }
      if (keys_[i] == key) return {&values_[i], false};
    }
  }

  // Removes key and hands its value out; false when it was missing.
  bool take(uint64_t key, V& out) {
    if (size_ == 0) return false;
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      if (!used_[i]) return false;
      if (keys_[i] == key) {
        out = std::move(values_[i]);
        erase_slot(i);
        return true;
      }
    }
  }
  bool erase(uint64_t key) {
    V dropped;
    return take(key, dropped);
  }

  template <typename F>
  void for_each(F&& f) {
    for (size_t i = 0; i < used_.size(); ++i)
      if (used_[i]) f(keys_[i], values_[i]);
  }
  template <typename F>
  void for_each(F&& f) const {
    for (size_t i = 0; i < used_.size(); ++i)
      if (used_[i]) f(keys_[i], static_cast<const V&>(values_[i]));
  }

  // Slots of the table, used or free.
  size_t capacity() const { return used_.size(); }

  // Room for n entries in all, so that inserting them does not rehash.
  void reserve(size_t n) {
    size_t cap = 16;
    while (n * 4 > cap * 3) cap *= 2;
    if (cap > used_.size()) rehash(cap);
  }

  // Rehashes into the smallest table that holds the entries (none when
  // there are none).
  void shrink_to_fit() {
    if (size_ == 0) {
      clear();
      keys_.shrink_to_fit();
      values_.shrink_to_fit();
      used_.shrink_to_fit();
      return;
    }
    size_t cap = 16;
    while (size_ * 4 > cap * 3) cap *= 2;
    if (cap < used_.size()) rehash(cap);
  }

  void clear() {
    keys_.clear();
    values_.clear();
    used_.clear();
    size_ = 0;
    mask_ = 0;
    shift_ = 64;
  }

 private:
  void take(IdMap& other) {
    keys_ = std::move(other.keys_);
    values_ = std::move(other.values_);
    used_ = std::move(other.used_);
    size_ = other.size_;
    mask_ = other.mask_;
    shift_ = other.shift_;
    seed_ = other.seed_;
    other.clear();
  }

  size_t home(uint64_t key) const {
    return static_cast<size_t>(((key ^ seed_) * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  void grow() { rehash(used_.empty() ? 16 : used_.size() * 2); }

  void rehash(size_t cap) {
    std::vector<uint64_t> keys(cap);
    std::vector<V> values(cap);
    std::vector<uint8_t> used(cap, 0);
    keys_.swap(keys);
    values_.swap(values);
    used_.swap(used);
    mask_ = cap - 1;
    shift_ = 64;
    for (size_t c = cap; c > 1; c >>= 1) --shift_;
    for (size_t i = 0; i < used.size(); ++i) {
      if (!used[i]) continue;
      size_t j = home(keys[i]);
      while (used_[j]) j = (j + 1) & mask_;
      used_[j] = 1;
      keys_[j] = keys[i];
      values_[j] = std::move(values[i]);
    }
  }

  // Backward-shift deletion: later members of the probe chain move up so
  // that no tombstones are needed.
  void erase_slot(size_t i) {
    size_t j = i;
    for (;;) {
      j = (j + 1) & mask_;
      if (!used_[j]) break;
      size_t h = home(keys_[j]);
      // Entry j may fill the hole at i when its home does not lie in (i, j].
      bool movable = (i <= j) ? (h <= i || h > j) : (h <= i && h > j);
      if (movable) {
        keys_[i] = keys_[j];
        values_[i] = std::move(values_[j]);
        i = j;
      }
    }
    used_[i] = 0;
    values_[i] = V();
    --size_;
  }

  std::vector<uint64_t> keys_;
  std::vector<V> values_;
  std::vector<uint8_t> used_;
  size_t size_ = 0;
  size_t mask_ = 0;
  int shift_ = 64;
  uint64_t seed_ = id_map_seed();
};

}  // namespace quendal
