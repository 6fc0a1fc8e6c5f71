// The members of CacheSlot, for the one source file that instantiates a
// slot for its cache type. The cache type provides clear(), which drops
// what it holds under its own lock.
#pragma once

#include "vector/cache_slot.h"

namespace quendal {

template <typename Cache>
CacheSlot<Cache>::CacheSlot() : cache_(std::make_unique<Cache>()) {}
template <typename Cache>
CacheSlot<Cache>::~CacheSlot() = default;
template <typename Cache>
CacheSlot<Cache>::CacheSlot(const CacheSlot&) : cache_(std::make_unique<Cache>()) {}
template <typename Cache>
CacheSlot<Cache>& CacheSlot<Cache>::operator=(const CacheSlot&) {
  invalidate();
  return *this;
}
template <typename Cache>
CacheSlot<Cache>::CacheSlot(CacheSlot&&) noexcept = default;
template <typename Cache>
CacheSlot<Cache>& CacheSlot<Cache>::operator=(CacheSlot&&) noexcept = default;

template <typename Cache>
void CacheSlot<Cache>::invalidate() {
  if (!cache_) cache_ = std::make_unique<Cache>();
  cache_->clear();
}

}  // namespace quendal
