// Ordinal index edits: inserts past full buckets, removals that keep the
// overflow counts exact, and the sizing of a rebuild.
#include "storage/adj_ordinals.h"

#include <algorithm>
#include <utility>

#include "common/id_map.h"

namespace quendal {

AdjOrdinals::AdjOrdinals() : seed_(id_map_seed()) {}

void AdjOrdinals::swap(AdjOrdinals& other) noexcept {
  buckets_.swap(other.buckets_);
  std::swap(size_, other.size_);
  std::swap(seed_, other.seed_);
  std::swap(mult_, other.mult_);
}

void AdjOrdinals::insert(uint64_t key, uint32_t ord) {
  // Requires: room for one more entry.
  assert(!full());
  const uint64_t h = hash(key);
  for (size_t b = home(h);; b = after(b)) {
    Bucket& bucket = buckets_[b];
    Places free_places = matches(bucket, 0);
    if (free_places.any()) {
      const size_t i = free_places.index();
      bucket.tags[i] = fragment(h);
      bucket.ords[i] = ord;
      ++size_;
      return;
    }
    ++bucket.overflow;
  }
}

void AdjOrdinals::erase(uint64_t key, uint32_t ord) {
  const uint64_t h = hash(key);
  const uint8_t tag = fragment(h);
  size_t b = home(h);
  // Requires: key -> ord is held, so the walk ends at its bucket.
  // passed is read only by the assertion, gone in release builds.
  for ([[maybe_unused]] size_t passed = 0;; ++passed, b = after(b)) {
    assert(passed <= buckets_.size());
    Bucket& bucket = buckets_[b];
    for (Places m = matches(bucket, tag); m.any(); m.next()) {
      if (bucket.ords[m.index()] != ord) continue;
      bucket.tags[m.index()] = 0;
      --size_;
      // The buckets passed over no longer count it.
      for (size_t c = home(h); c != b; c = after(c)) {
        assert(buckets_[c].overflow > 0);
        --buckets_[c].overflow;
      }
      return;
    }
  }
}

void AdjOrdinals::reset_for(size_t n) {
  size_t count = (n + kFill - 1) / kFill;
  if (count > buckets_.size()) count = std::max(count, buckets_.size() + buckets_.size() / 2);
  count = std::max<size_t>(count, 1);
  std::vector<Bucket> fresh(count);  // zeroed: every place free
  buckets_.swap(fresh);
  size_ = 0;
}

void AdjOrdinals::TEST_plain_hash() {
  // Requires: nothing is held yet.
  assert(size_ == 0);
  seed_ = 0;
  mult_ = 1;
}

}  // namespace quendal
