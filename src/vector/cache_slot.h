// A place where a value keeps a cache derived from its own state (the
// search image of an HNSW graph). The
// cache type stays incomplete here, so the headers of the values that
// carry a slot include nothing of it; its source file instantiates the
// slot (cache_slot_impl.h). A copied value starts with an empty cache; a
// moved one takes its cache along.
#pragma once

#include <memory>

namespace quendal {

template <typename Cache>
class CacheSlot {
 public:
  CacheSlot();
  ~CacheSlot();
  CacheSlot(const CacheSlot&);
  CacheSlot& operator=(const CacheSlot&);
  CacheSlot(CacheSlot&&) noexcept;
  CacheSlot& operator=(CacheSlot&&) noexcept;
  // Drops what the cache holds (the value changed).
  void invalidate();
  // Null only in a moved-from value.
  Cache* cache() const { return cache_.get(); }

 private:
  std::unique_ptr<Cache> cache_;
};

}  // namespace quendal
