// Building the search image of a graph, and the graph's slot that keeps it
// current (hnsw_layout.h).
#include "vector/hnsw_layout.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "vector/cache_slot_impl.h"


namespace quendal {

size_t HnswLayout::memory_bytes() const {
  return n * row * sizeof(float) + ids.capacity() * sizeof(NodeId) +
         (links0.capacity() + upper_first.capacity() + upper_offsets.capacity() + upper_links.capacity()) *
             sizeof(uint32_t);
}

namespace {

// A layer-0 list longer than this is no list a builder made; such a graph
// is searched on its own lists rather than given an outsized stride.
constexpr size_t kMaxLayoutList = 4096;

}  // namespace

std::shared_ptr<const HnswLayout> make_hnsw_layout(const HnswGraph& graph, const VectorStore& store) {
  if (!graph.entry_point) return nullptr;
  auto layout = std::make_shared<HnswLayout>();
  HnswLayout& l = *layout;
  bool ragged = false;
  bool first = true;
  graph.nodes.for_each([&](NodeId id, const HnswLevels& levels) {
    if (levels.empty()) return;
    const std::vector<float>* v = store.find(id);
    if (!v) return;
    if (first) l.dim = v->size();
    first = false;
    if (v->size() != l.dim) ragged = true;
    l.ids.push_back(id);
  });
  if (ragged || l.ids.empty() || l.ids.size() > UINT32_MAX - 1) return nullptr;
  std::sort(l.ids.begin(), l.ids.end());
  l.n = l.ids.size();
  IdMap<uint32_t> dense;
  dense.reserve(l.n);
  for (uint32_t i = 0; i < l.n; ++i) dense[l.ids[i]] = i;
  const uint32_t* entry = dense.find(graph.entry_point->id);
  if (!entry) return nullptr;
  l.entry = *entry;
  const HnswLevels& entry_levels = *graph.nodes.find(graph.entry_point->id);
  l.entry_top = std::min<uint64_t>(graph.entry_point->level, entry_levels.size() - 1);

  // The dense index of x when x has a list at `layer` and a vector.
  auto target = [&](NodeId x, uint64_t layer) -> const uint32_t* {
    const uint32_t* d = dense.find(x);
    if (!d || graph.nodes.find(x)->size() <= layer) return nullptr;
    return d;
  };
  std::vector<const HnswLevels*> levels(l.n);
  size_t longest = 0, upper_lists = 0;
  for (uint32_t i = 0; i < l.n; ++i) {
    levels[i] = graph.nodes.find(l.ids[i]);
    longest = std::max(longest, (*levels[i])[0].size());
    upper_lists += levels[i]->size() - 1;
  }
  if (longest > kMaxLayoutList) return nullptr;
  l.stride0 = longest + 1;
  l.longest_list = longest;
  l.links0.assign(l.n * l.stride0, 0);
  l.upper_first.reserve(l.n + 1);
  l.upper_offsets.reserve(upper_lists + 1);
  l.upper_offsets.push_back(0);
  for (uint32_t i = 0; i < l.n; ++i) {
    uint32_t* slot = l.links0.data() + i * l.stride0;
    uint32_t count = 0;
    for (NodeId x : (*levels[i])[0])
      if (const uint32_t* d = target(x, 0)) slot[1 + count++] = *d;
    slot[0] = count;
    l.upper_first.push_back(uint32_t(l.upper_offsets.size() - 1));
    for (uint64_t layer = 1; layer < levels[i]->size(); ++layer) {
      for (NodeId x : (*levels[i])[layer])
        if (const uint32_t* d = target(x, layer)) l.upper_links.push_back(*d);
      l.upper_offsets.push_back(uint32_t(l.upper_links.size()));
      l.longest_list = std::max<size_t>(l.longest_list, l.upper_offsets.back() - l.upper_offsets.end()[-2]);
    }
  }
  l.upper_first.push_back(uint32_t(l.upper_offsets.size() - 1));

  l.row = (l.dim + 15) / 16 * 16;
  l.vectors.reset(allocate_rows(l.n * l.row * sizeof(float)));
  if (!l.vectors) return nullptr;
  for (uint32_t i = 0; i < l.n; ++i) {
    float* dst = l.vectors.get() + i * l.row;
    const std::vector<float>& v = *store.find(l.ids[i]);
    std::memcpy(dst, v.data(), l.dim * sizeof(float));
    std::fill(dst + l.dim, dst + l.row, 0.0f);
  }
  return layout;
}

std::shared_ptr<const HnswLayout> hnsw_layout_for(const HnswGraph& graph, const VectorStore& store) {
  HnswLayoutCache* c = graph.layout.cache();
  if (!c) return nullptr;
  std::lock_guard<std::mutex> g(c->lock);
  if (c->store != &store || c->store_version != store.version()) {
    c->layout.reset();
    c->unusable = false;
    c->store = &store;
    c->store_version = store.version();
    c->searches = 0;
  }
  if (c->layout || c->unusable) return c->layout;
  // Enough searches on the graph itself to pay for the copy.
  if (++c->searches < std::max<size_t>(4, graph.nodes.size() / 1024)) return nullptr;
  c->layout = make_hnsw_layout(graph, store);
  c->unusable = !c->layout;
  return c->layout;
}

template class CacheSlot<HnswLayoutCache>;

void HnswLayoutCache::clear() {
  std::lock_guard<std::mutex> g(lock);
  layout.reset();
  unusable = false;
  store = nullptr;
  searches = 0;
}

}  // namespace quendal
