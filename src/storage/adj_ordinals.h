// The index from a node id to the ordinal of the node's slot in the
// adjacency lists. It keeps no node ids: an entry is a 4-byte ordinal and
// a 1-byte fragment of the id's hash, and a lookup confirms a fragment
// match against the id held in the slot, which the caller reads next
// anyway. An entry so costs 5 bytes where a map that holds the id costs
// 13, and a false match (one compared place in 255) costs one slot read.
//
// Entries sit in buckets of one cache line: 12 fragments, an overflow
// count and 12 ordinals. A lookup reads its home bucket and goes on to the
// next only while the one it read says that entries homed at or before it
// were pushed past it. The bucket count is no power of two (the home is
// the hash scaled to the count), so the table grows by half and stays
// between about 55% and 83% full.
//
// Invariants:
// (1) An entry lies in its home bucket or in a bucket after it, wrapping
//     at the end; every bucket from its home up to, not including, its own
//     counts it in its overflow count.
// (2) A fragment is never 0; 0 marks a free place, whose ordinal is
//     meaningless.
// (3) size() <= kFill * bucket count, so a free place always exists.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/prefetch.h"

namespace quendal {

class AdjOrdinals {
 public:
  // What find returns for an id it does not hold.
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  AdjOrdinals();
  void swap(AdjOrdinals& other) noexcept;

  // The ordinal of `key`, or kNone. is_key(ord) says whether the slot at
  // ord belongs to `key`.
  template <typename IsKey>
  uint32_t find(uint64_t key, IsKey&& is_key) const {
    if (buckets_.empty()) return kNone;
    const uint64_t h = hash(key);
    const uint8_t tag = fragment(h);
    size_t b = home(h);
    // Every bucket may count an overflow after long churn, so the walk
    // ends after one round at the latest.
    for (size_t left = buckets_.size(); left > 0; --left) {
      const Bucket& bucket = buckets_[b];
      for (Places m = matches(bucket, tag); m.any(); m.next())
        if (is_key(bucket.ords[m.index()])) return bucket.ords[m.index()];
      if (bucket.overflow == 0) return kNone;
      b = after(b);
    }
    return kNone;
  }
  // The ordinal of the first place in `key`'s home bucket whose fragment
  // matches, or kNone: unconfirmed, so that a prefetch can name the slot
  // without waiting for it. Usually right when the key is held.
  uint32_t guess(uint64_t key) const {
    if (buckets_.empty()) return kNone;
    const uint64_t h = hash(key);
    const Bucket& bucket = buckets_[home(h)];
    const Places m = matches(bucket, fragment(h));
    return m.any() ? bucket.ords[m.index()] : kNone;
  }
  // Asks the cache for the bucket where a lookup of `key` starts.
  void prefetch(uint64_t key) const {
    if (!buckets_.empty()) prefetch_read(&buckets_[home(hash(key))]);
  }

  // Whether n entries fit without a rebuild into more buckets.
  bool room_for(size_t n) const { return n <= kFill * buckets_.size(); }
  // Whether one more insert needs a rebuild first.
  bool full() const { return !room_for(size_ + 1); }
  // Requires: key is not held and !full(). Adds key -> ord.
  void insert(uint64_t key, uint32_t ord);
  // Requires: key -> ord is held. Removes it.
  void erase(uint64_t key, uint32_t ord);
  // Empties the index and sizes it for n entries: at least half again the
  // buckets it had when it must grow, so that a run of inserts rebuilds it
  // a logarithmic number of times.
  void reset_for(size_t n);

  size_t size() const { return size_; }
  size_t bucket_count() const { return buckets_.size(); }
  uint64_t bytes() const { return buckets_.capacity() * sizeof(Bucket); }

  // Test hook: an id becomes its own hash (ids below 2^32 share bucket 0
  // and use their low byte as the fragment), so that a test can pile ids
  // into one chain of buckets and give them equal fragments. Requires: the
  // index is empty.
  void TEST_plain_hash();

 private:
  static constexpr size_t kWidth = 12;
  static constexpr size_t kFill = 10;  // entries per bucket at most, on average
  struct alignas(64) Bucket {
    uint8_t tags[kWidth];
    uint32_t overflow;  // entries homed here or before, lying after
    uint32_t ords[kWidth];
  };
  static_assert(sizeof(Bucket) == 64);
  static_assert(std::endian::native == std::endian::little, "fragment lanes are read as little-endian words");

  // The places of a bucket whose fragment equals a byte: the high bit of
  // each matching lane, fragments 0-7 in `lo` and 8-11 in `hi`.
  struct Places {
    uint64_t lo, hi;
    bool any() const { return (lo | hi) != 0; }
    size_t index() const {
      return lo ? size_t(std::countr_zero(lo)) / 8 : 8 + size_t(std::countr_zero(hi)) / 8;
    }
    void next() {
      if (lo) lo &= lo - 1;
      else hi &= hi - 1;
    }
  };
  static Places matches(const Bucket& b, uint8_t tag) {
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    const uint64_t pattern = 0x0101010101010101ull * tag;
    uint64_t lo, hi;
    std::memcpy(&lo, b.tags, 8);
    std::memcpy(&hi, b.tags + 8, 8);
    // Exact per-byte zero test: no carry crosses a lane.
    auto zero_lanes = [](uint64_t x) { return ~(((x & kLow7) + kLow7) | x | kLow7); };
    return Places{zero_lanes(lo ^ pattern), zero_lanes(hi ^ pattern) & 0x80808080ull};
  }

  uint64_t hash(uint64_t key) const {
    const uint64_t h = (key ^ seed_) * mult_;
    return h ^ (h >> 32);
  }
  static uint8_t fragment(uint64_t h) {
    const uint8_t t = static_cast<uint8_t>(h);
    return t == 0 ? 1 : t;
  }
  size_t home(uint64_t h) const {
    return static_cast<size_t>((static_cast<unsigned __int128>(h) * buckets_.size()) >> 64);
  }
  size_t after(size_t b) const { return b + 1 == buckets_.size() ? 0 : b + 1; }

  std::vector<Bucket> buckets_;
  size_t size_ = 0;
  uint64_t seed_;
  uint64_t mult_ = 0x9E3779B97F4A7C15ull;
};

}  // namespace quendal
