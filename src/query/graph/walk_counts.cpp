// Walk counting; see walk_counts.h.
#include "query/graph/walk_counts.h"

#include <algorithm>
#include <cassert>
#include <memory>
#include <utility>

#include "common/prefetch.h"
#include "storage/store_view.h"

namespace quendal::query {

namespace {

Error walk_overflow_error() { return Error{"walk count exceeds 18446744073709551615"}; }

// Walk counts per node in insertion order: the counts sit in a dense list
// that levels iterate front to back, and an open-addressing index over a
// power-of-two table finds a node's place in it, so that adding to a count
// touches one index slot and one list entry.
//
// Invariants: (1) every listed node has exactly one index slot, whose
// position is its place in the list plus one; (2) after keep_resolving the
// index is stale, and the map takes no add until clear().
class WalkCounts {
 public:
  struct Entry {
    uint64_t node;
    uint64_t count;
  };

  // Adds `count` walks ending at `node`; false when the sum would wrap.
  // Inlined into the level loop; growing is the rare out-of-line part.
  [[gnu::always_inline]] bool add(uint64_t node, uint64_t count) {
    // Requires: the index is current (invariant 2).
    assert(!stale_);
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    Slot& s = slots_[slot_for(node)];
    if (s.pos == 0) {
      entries_.push_back(Entry{node, count});
      s = Slot{node, entries_.size()};
      return true;
    }
    Entry& e = entries_[s.pos - 1];
    uint64_t sum = e.count + count;
    if (sum < e.count) return false;
    e.count = sum;
    return true;
  }
  // Asks the cache for the index slot where adding `node` starts.
  void prefetch(uint64_t node) const {
    if (!slots_.empty()) prefetch_read(slots_.data() + home(node));
  }
  // Drops the nodes that do not resolve or that `label` does not admit,
  // keeping the order of the rest. In chunks: probe slots first, then the
  // records they name, then the lookups, so that the misses of a chunk
  // overlap.
  void keep_resolving(const StoreView& db, const HopLabel& label) {
    constexpr size_t kChunk = 16;
    size_t kept = 0;
    for (size_t base = 0; base < entries_.size(); base += kChunk) {
      const size_t end = std::min(entries_.size(), base + kChunk);
      for (size_t i = base; i < end; ++i) db.nodes().prefetch_slot(entries_[i].node);
      for (size_t i = base; i < end; ++i) db.nodes().prefetch_record(entries_[i].node);
      for (size_t i = base; i < end; ++i) {
        NodeRef n = db.resolve_node(entries_[i].node);
        if (n && label.admits(*n)) entries_[kept++] = entries_[i];
      }
    }
    stale_ = stale_ || kept != entries_.size();
    entries_.resize(kept);
  }
  // A table far larger than its entries is emptied slot by slot.
  void clear() {
    if (stale_ || entries_.size() * 8 > slots_.size()) {
      if (!entries_.empty() || stale_) std::fill(slots_.begin(), slots_.end(), Slot{0, 0});
    } else {
      // Find every slot before emptying any: an emptied slot would cut the
      // probe runs of the entries after it. The counts are spent, so they
      // hold the slot positions meanwhile.
      for (Entry& e : entries_) e.count = slot_for(e.node);
      for (const Entry& e : entries_) slots_[e.count] = Slot{0, 0};
    }
    entries_.clear();
    stale_ = false;
  }
  const std::vector<Entry>& entries() const { return entries_; }
  // Whether the tables are small enough to keep for the next count.
  bool small() const { return slots_.size() <= kKeptSlots; }

 private:
  static constexpr size_t kKeptSlots = size_t{1} << 12;
  struct Slot {
    uint64_t node;
    uint64_t pos;  // place in entries_ plus one; 0 for an empty slot
  };

  size_t home(uint64_t node) const {
    return static_cast<size_t>((node * 0x9E3779B97F4A7C15ull) >> 29) & (slots_.size() - 1);
  }
  size_t slot_for(uint64_t node) const {
    size_t mask = slots_.size() - 1;
    size_t at = home(node);
    while (slots_[at].pos != 0 && slots_[at].node != node) at = (at + 1) & mask;
    return at;
  }
  [[gnu::noinline]] void grow() {
    slots_.assign(slots_.empty() ? 64 : slots_.size() * 2, Slot{0, 0});
    for (size_t i = 0; i < entries_.size(); ++i) slots_[slot_for(entries_[i].node)] = Slot{entries_[i].node, i + 1};
  }

  std::vector<Entry> entries_;
  std::vector<Slot> slots_;
  bool stale_ = false;
};

// The maps of one count, reused from level to level and hop to hop:
// `reached` holds the nodes of the hop so far, `frontier` those of the
// level being left, `next` those of the level being entered.
struct CountMaps {
  WalkCounts reached, frontier, next;
};

// Maps kept from one count to the next on this thread, so that a query
// from one start finds its tables already grown. A count that starts
// while another holds them (a query run by a signal handler during the
// cancellation hook) gets fresh maps; maps grown past kKeptSlots are
// dropped rather than kept.
class KeptMaps {
 public:
  KeptMaps() : maps_(std::move(spare())) {
    if (!maps_) maps_ = std::make_unique<CountMaps>();
  }
  ~KeptMaps() {
    if (maps_->reached.small() && maps_->frontier.small() && maps_->next.small()) spare() = std::move(maps_);
  }
  KeptMaps(const KeptMaps&) = delete;
  KeptMaps& operator=(const KeptMaps&) = delete;
  CountMaps& get() { return *maps_; }

 private:
  static std::unique_ptr<CountMaps>& spare() {
    thread_local std::unique_ptr<CountMaps> maps;
    return maps;
  }
  std::unique_ptr<CountMaps> maps_;
};

// Asks the cache for every line of an adjacency list.
void prefetch_list(const EdgeStore::AdjList* list) {
  if (!list || list->empty()) return;
  const char* p = reinterpret_cast<const char*>(list->data());
  const char* end = reinterpret_cast<const char*>(list->data() + list->size());
  for (; p < end; p += 64) prefetch_read(p);
}

// Calls step(peer, count) for each edge of the hop's type leaving a node
// of `from` (entering it, backward), with the node's count; a false step
// stops the walk with the overflow error. Hot path: one adjacency list per
// node. Nodes go in chunks: the chunk's list slots are asked for first,
// then its lists are looked up and their entries asked for, then walked,
// so that the cache misses of a chunk's nodes overlap instead of following
// one another.
template <typename Step>
Status for_each_step(MatchContext& ctx, const PatternHop& hop, const WalkCounts& from, Step&& step) {
  // Requires: the walk count serves directed hops only.
  assert(!hop.undirected);
  const StoreView& db = ctx.db();
  constexpr size_t kChunk = 16;
  AdjView chunk[kChunk];
  const std::vector<WalkCounts::Entry>& entries = from.entries();
  for (size_t base = 0; base < entries.size(); base += kChunk) {
    const size_t n = std::min(kChunk, entries.size() - base);
    for (size_t i = 0; i < n; ++i) db.edges().prefetch(entries[base + i].node);
    for (size_t i = 0; i < n; ++i) {
      uint64_t node = entries[base + i].node;
      chunk[i] = hop.backward ? db.in_edges(node) : db.out_edges(node);
      prefetch_list(chunk[i].get());
    }
    for (size_t i = 0; i < n; ++i) {
      QD_TRY(ctx.tick());
      if (!chunk[i]) continue;
      const uint64_t count = entries[base + i].count;
      for (const AdjEntry& a : *chunk[i]) {
        if (hop.type_hash != 0 && a.type_hash != hop.type_hash) continue;
        if (!step(a.peer, count)) return walk_overflow_error();
      }
    }
  }
  return {};
}

// One level: every count of `from` moves along the hop's edges into `to`,
// one count update per edge.
Status advance_counts(MatchContext& ctx, const PatternHop& hop, const WalkCounts& from, WalkCounts& to) {
  return for_each_step(ctx, hop, from, [&to](uint64_t peer, uint64_t count) { return to.add(peer, count); });
}

// The last level of a count summed straight into `total`: every count of
// `from` moved along the hop's edges, each edge whose far node resolves
// and is admitted by the label adding its source's count, without keeping
// the counts per node. The far nodes go in chunks, their slots and then
// their records asked for before they are resolved, as keep_resolving
// does.
Status sum_last_level(MatchContext& ctx, const PatternHop& hop, const HopLabel& label, const WalkCounts& from,
                      uint64_t& total) {
  const NodeMap& nodes = ctx.db().nodes();
  constexpr size_t kChunk = 16;
  WalkCounts::Entry held[kChunk];
  size_t n = 0;
  auto flush = [&]() {
    for (size_t i = 0; i < n; ++i) nodes.prefetch_slot(held[i].node);
    for (size_t i = 0; i < n; ++i) nodes.prefetch_record(held[i].node);
    for (size_t i = 0; i < n; ++i) {
      NodeRef node = ctx.db().resolve_node(held[i].node);
      if (!node || !label.admits(*node)) continue;
      uint64_t sum = total + held[i].count;
      if (sum < total) return false;
      total = sum;
    }
    n = 0;
    return true;
  };
  QD_TRY(for_each_step(ctx, hop, from, [&](uint64_t peer, uint64_t count) {
    held[n++] = WalkCounts::Entry{peer, count};
    return n < kChunk || flush();
  }));
  if (!flush()) return walk_overflow_error();
  return {};
}

// The walks of one level that end where the hop may end: added to `total`
// when there is one, else to `reached`. `admitted`: the level holds only
// nodes the label admits already.
Status keep_level(const StoreView& db, const HopLabel& label, bool admitted, const WalkCounts& level,
                  WalkCounts& reached, uint64_t* total) {
  const bool test = label.restricts() && !admitted;
  for (const WalkCounts::Entry& e : level.entries()) {
    if (test && !label.admits(db, e.node)) continue;
    if (!total) {
      if (!reached.add(e.node, e.count)) return walk_overflow_error();
      continue;
    }
    uint64_t sum = *total + e.count;
    if (sum < *total) return walk_overflow_error();
    *total = sum;
  }
  return {};
}

// Walks one hop from the nodes in `m.reached`, level by level. The walks
// of levels from the hop's minimum (0 counts as 1) to its maximum that end
// on a node the hop's label admits end in `m.reached`, in first-met order;
// with `total`, they are summed into it instead and `m.reached` is left
// empty. The walks pass through any node on the way.
Status walk_hop(MatchContext& ctx, const PatternHop& hop, CountMaps& m, uint64_t* total) {
  std::swap(m.frontier, m.reached);
  m.reached.clear();
  const HopLabel label(ctx.db(), hop);
  const uint32_t first_kept = std::max<uint32_t>(hop.min_hops, 1);
  for (uint32_t level = 1; level <= hop.max_hops && !m.frontier.entries().empty(); ++level) {
    // The walks of the last level of the last hop are only summed.
    if (total && level == hop.max_hops && level >= first_kept)
      return sum_last_level(ctx, hop, label, m.frontier, *total);
    m.next.clear();
    QD_TRY(advance_counts(ctx, hop, m.frontier, m.next));
    // The last level grows no further, so the label may drop its nodes
    // while they are resolved.
    const bool last = level == hop.max_hops;
    m.next.keep_resolving(ctx.db(), last ? label : HopLabel());
    if (level >= first_kept) QD_TRY(keep_level(ctx.db(), label, last, m.next, m.reached, total));
    std::swap(m.frontier, m.next);
  }
  return {};
}

// One walk per start that resolves, in start order.
Status seed(MatchContext& ctx, const std::vector<uint64_t>& starts, CountMaps& m) {
  for (uint64_t id : starts)
    if (ctx.db().resolve_node(id) && !m.reached.add(id, 1)) return walk_overflow_error();
  return {};
}


// The total of the walks from `starts`, with maps that may hold counts of
// an earlier call.
Result<uint64_t> total_walks(MatchContext& ctx, const std::vector<uint64_t>& starts,
                             const std::vector<PatternHop>& hops, CountMaps& m) {
  m.reached.clear();
  QD_TRY(seed(ctx, starts, m));
  uint64_t total = 0;
  for (size_t h = 0; h < hops.size(); ++h) QD_TRY(walk_hop(ctx, hops[h], m, h + 1 == hops.size() ? &total : nullptr));
  return total;
}

}  // namespace

Result<uint64_t> count_pattern_walks(MatchContext& ctx, const std::vector<uint64_t>& starts,
                                     const std::vector<PatternHop>& hops) {
  if (hops.empty()) return uint64_t{0};
  KeptMaps kept;
  return total_walks(ctx, starts, hops, kept.get());
}

Result<std::vector<EndCount>> count_walks_per_start(MatchContext& ctx, const std::vector<uint64_t>& starts,
                                                    const std::vector<PatternHop>& hops) {
  std::vector<EndCount> out;
  if (hops.empty()) return out;
  KeptMaps kept;  // reused from start to start
  CountMaps& m = kept.get();
  std::vector<uint64_t> one(1);
  for (uint64_t id : starts) {
    one[0] = id;
    QD_ASSIGN_OR_RETURN(uint64_t n, total_walks(ctx, one, hops, m));
    if (n) out.push_back(EndCount{id, n});
  }
  return out;
}

Result<std::vector<EndCount>> count_walks_by_end(MatchContext& ctx, const std::vector<uint64_t>& starts,
                                                 const std::vector<PatternHop>& hops) {
  std::vector<EndCount> out;
  if (hops.empty()) return out;
  KeptMaps kept;
  CountMaps& m = kept.get();
  m.reached.clear();
  QD_TRY(seed(ctx, starts, m));
  for (const PatternHop& hop : hops) QD_TRY(walk_hop(ctx, hop, m, nullptr));
  out.reserve(m.reached.entries().size());
  for (const WalkCounts::Entry& e : m.reached.entries()) out.push_back(EndCount{e.node, e.count});
  return out;
}

}  // namespace quendal::query
