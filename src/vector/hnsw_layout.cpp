// Building the search image of a graph, and the graph's slot that keeps it
// current (hnsw_layout.h).
#include "vector/hnsw_layout.h"

#include <algorithm>

#include "common/large_alloc.h"
#include "vector/cache_slot_impl.h"


namespace quendal {

size_t HnswLayout::memory_bytes() const {
  return (rank.capacity() + links0.capacity() + upper_first.capacity() + upper_offsets.capacity() +
          upper_links.capacity()) *
         sizeof(uint32_t);
}

namespace {

// A layer-0 list longer than this is no list a builder made; such a graph
// is searched on its own lists rather than given an outsized stride.
constexpr size_t kMaxLayoutList = 4096;

}  // namespace

std::shared_ptr<const HnswLayout> make_hnsw_layout(const HnswGraph& graph, const VectorStore& store) {
  if (!graph.entry_point) return nullptr;
  if (store.rows() > UINT32_MAX - 1) return nullptr;
  auto layout = std::make_shared<HnswLayout>();
  HnswLayout& l = *layout;
  l.n = store.rows();
  l.dim = store.width();
  l.store = &store;
  l.rows = store.row(0);
  l.ids = store.row_ids();
  // The image's nodes: those with a list and a vector, each a row.
  bool ragged = false;
  std::vector<std::pair<NodeId, uint32_t>> members;
  graph.nodes.for_each([&](NodeId id, const HnswLevels& levels) {
    if (levels.empty()) return;
    if (const uint32_t* r = store.row_of(id)) members.emplace_back(id, *r);
    else if (store.find(id)) ragged = true;
  });
  if (ragged || members.empty()) return nullptr;
  std::sort(members.begin(), members.end());
  l.rank.assign(l.n, UINT32_MAX);
  for (uint32_t i = 0; i < members.size(); ++i) l.rank[members[i].second] = i;
  const uint32_t* entry = store.row_of(graph.entry_point->id);
  if (!entry || l.rank[*entry] == UINT32_MAX) return nullptr;
  l.entry = *entry;
  const HnswLevels& entry_levels = *graph.nodes.find(graph.entry_point->id);
  l.entry_top = std::min<uint64_t>(graph.entry_point->level, entry_levels.size() - 1);

  // The row of x when x is a node of the image with a list at `layer`.
  auto target = [&](NodeId x, uint64_t layer) -> const uint32_t* {
    const uint32_t* r = store.row_of(x);
    if (!r || l.rank[*r] == UINT32_MAX || graph.nodes.find(x)->size() <= layer) return nullptr;
    return r;
  };
  // Row r's lists, null for a row that is no node of the image.
  std::vector<const HnswLevels*> levels(l.n, nullptr);
  size_t longest = 0, upper_lists = 0;
  for (const auto& [id, r] : members) {
    levels[r] = graph.nodes.find(id);
    longest = std::max(longest, (*levels[r])[0].size());
    upper_lists += levels[r]->size() - 1;
  }
  if (longest > kMaxLayoutList) return nullptr;
  l.stride0 = longest + 1;
  l.longest_list = longest;
  l.links0.assign(l.n * l.stride0, 0);
  l.upper_first.reserve(l.n + 1);
  l.upper_offsets.reserve(upper_lists + 1);
  l.upper_offsets.push_back(0);
  for (uint32_t r = 0; r < l.n; ++r) {
    l.upper_first.push_back(uint32_t(l.upper_offsets.size() - 1));
    if (!levels[r]) continue;
    uint32_t* slot = l.links0.data() + size_t(r) * l.stride0;
    uint32_t count = 0;
    for (NodeId x : (*levels[r])[0])
      if (const uint32_t* d = target(x, 0)) slot[1 + count++] = *d;
    slot[0] = count;
    for (uint64_t layer = 1; layer < levels[r]->size(); ++layer) {
      for (NodeId x : (*levels[r])[layer])
        if (const uint32_t* d = target(x, layer)) l.upper_links.push_back(*d);
      l.upper_offsets.push_back(uint32_t(l.upper_links.size()));
      l.longest_list = std::max<size_t>(l.longest_list, l.upper_offsets.back() - l.upper_offsets.end()[-2]);
    }
  }
  l.upper_first.push_back(uint32_t(l.upper_offsets.size() - 1));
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
  // The build's lookups and lists are many small blocks the image does not
  // keep: the heap gives them back rather than keep them resident.
  release_free_heap();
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
