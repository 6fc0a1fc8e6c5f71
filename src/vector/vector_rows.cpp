// Building and keeping the row image of a vector store (vector_rows.h).
#include "vector/vector_rows.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "vector/cache_slot_impl.h"

namespace quendal {

// Copies a store's vectors into one zero-padded matrix and shares it with readers, keyed by the
// store's version. The cache lock is held through the version check, the request count and the
// copy, so concurrent callers wait for one build. A reader's pointer keeps its image alive after
// the cache drops it.
template class CacheSlot<VectorRowsCache>;

void FreeDeleter::operator()(void* p) const { std::free(p); }

float* allocate_rows(size_t bytes) {
  constexpr size_t kHugePage = size_t(2) << 20;
  size_t align = bytes >= kHugePage ? kHugePage : 64;
  // aligned_alloc wants a multiple of the alignment: 100 bytes become 128, and zero bytes still
  // get 64.
  bytes = (std::max<size_t>(bytes, 64) + align - 1) / align * align;
  void* p = std::aligned_alloc(align, bytes);
  if (p && align == kHugePage) (void)madvise(p, bytes, MADV_HUGEPAGE);
  return static_cast<float*>(p);
}

void VectorRowsCache::clear() {
  std::lock_guard<std::mutex> g(lock);
  rows.reset();
  requests = 0;
  unusable = false;
}

namespace {

std::shared_ptr<const VectorRows> make_rows(const VectorStore& store) {
  auto out = std::make_shared<VectorRows>();
  VectorRows& r = *out;
  bool ragged = false, first = true;
  store.for_each([&](NodeId id, const std::vector<float>& v) {
    if (first) r.dim = v.size();
    first = false;
    if (v.size() != r.dim) ragged = true;
    r.ids.push_back(id);
  });
  if (ragged || r.ids.empty()) return nullptr;
  r.n = r.ids.size();
  // Whole multiples of 16 floats keep each row 64-byte aligned: dim 100 gives 112.
  r.row = (r.dim + 15) / 16 * 16;
  r.rows.reset(allocate_rows(r.n * r.row * sizeof(float)));
  if (!r.rows) return nullptr;
  size_t i = 0;
  // Must visit in the first pass's order, so that row i belongs to ids[i].
  store.for_each([&](NodeId, const std::vector<float>& v) {
    float* dst = r.rows.get() + i++ * r.row;
    std::memcpy(dst, v.data(), r.dim * sizeof(float));
    std::fill(dst + r.dim, dst + r.row, 0.0f);
  });
  return out;
}

}  // namespace

std::shared_ptr<const VectorRows> vector_rows_of(const VectorStore& store) {
  VectorRowsCache* c = store.rows_cache();
  if (!c) return nullptr;
  std::lock_guard<std::mutex> g(c->lock);
  if (c->version != store.version()) {
    c->rows.reset();
    c->unusable = false;
    c->version = store.version();
    c->requests = 0;
  }
  if (c->rows || c->unusable) return c->rows;
  if (++c->requests < 2) return nullptr;
  c->rows = make_rows(store);
  // Remembers a failed build, out of memory included, until the version changes or clear() runs.
  c->unusable = !c->rows;
  return c->rows;
}

}  // namespace quendal
