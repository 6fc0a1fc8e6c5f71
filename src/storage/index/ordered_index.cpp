// Ordered index internals: 16-byte keys, id lists with one inline id or a
// block with a dead-slot bitmap, fixed-capacity sorted leaves, and the
// per-member-slot position table that makes removal a constant-time
// lookup instead of a scan of the key's list.
#include "storage/index/ordered_index.h"

#include <cassert>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "storage/node_map.h"

namespace quendal {

namespace {

constexpr uint32_t kAbsent = 0xFFFFFFFFu;

enum KeyTag : uint8_t { kNull = 0, kBool = 1, kNumber = 2, kStr = 3 };

}  // namespace

// A key as the index holds it. A text key owns a heap copy of its bytes,
// except in the views made for probing, which point into the probe.
struct OrderedIndex::StoredKey {
  uint8_t tag = kNull;
  uint32_t len = 0;  // bytes of a text key
  union {
    // Null: 0; Bool: 0 or 1; Number: the total-order rank of the double
    // (number_rank), so that every non-text key compares as one integer.
    int64_t bits = 0;
    char* text;
  };

  // The rank transform is its own inverse.
  double number() const { return std::bit_cast<double>(bits < 0 ? bits ^ INT64_MAX : bits); }
  std::string_view str() const { return {text, len}; }
};

namespace {

using StoredKey = OrderedIndex::StoredKey;

StoredKey key_view(const IndexKey& key) {
  StoredKey out;
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, IndexKey::Null>) {
          out.tag = kNull;
        } else if constexpr (std::is_same_v<K, IndexKey::Bool>) {
          out.tag = kBool;
          out.bits = k.value ? 1 : 0;
        } else if constexpr (std::is_same_v<K, IndexKey::Number>) {
          out.tag = kNumber;
          // Probes are normalised as stored keys are: -0.0 is +0.0.
          out.bits = number_rank(k.value == 0 ? 0.0 : k.value);
        } else {
          out.tag = kStr;
          out.len = static_cast<uint32_t>(k.value.size());
          out.text = const_cast<char*>(k.value.data());
        }
      },
      key.kind);
  return out;
}

// An owned copy of a probe view.
StoredKey own(const StoredKey& view) {
  StoredKey out = view;
  if (view.tag == kStr) {
    out.text = view.len ? new char[view.len] : nullptr;
    if (view.len) std::memcpy(out.text, view.text, view.len);
  }
  return out;
}

void release(StoredKey& key) {
  if (key.tag == kStr) delete[] key.text;
  key.tag = kNull;
}

IndexKey to_index_key(const StoredKey& key) {
  switch (key.tag) {
    case kNull: return IndexKey{IndexKey::Null{}};
    case kBool: return IndexKey{IndexKey::Bool{key.bits != 0}};
    case kNumber: return IndexKey{IndexKey::Number{key.number()}};
    default: return IndexKey{IndexKey::Str{std::string(key.str())}};
  }
}

// Searches call this for every probe, so the common case (same kind, not
// text) is one integer comparison.
inline int compare(const StoredKey& a, const StoredKey& b) {
  if (a.tag != b.tag) return a.tag < b.tag ? -1 : 1;
  if (a.tag != kStr) return a.bits == b.bits ? 0 : (a.bits < b.bits ? -1 : 1);
  int c = a.str().compare(b.str());
  return c == 0 ? 0 : (c < 0 ? -1 : 1);
}

}  // namespace

// The ids of one key beyond the first: dead slots stay in place until the
// list is rewritten.
struct OrderedIndex::IdBlock {
  std::vector<NodeId> ids;
  std::vector<uint64_t> dead;  // one bit per slot; empty while none is dead

  bool is_dead(size_t pos) const {
    return !dead.empty() && ((dead[pos >> 6] >> (pos & 63)) & 1);
  }
};

// The ids of one key: one id inline, or a block. An empty list never
// stays in the index: its key goes with its last id.
struct OrderedIndex::IdList {
  union {
    NodeId one;
    IdBlock* block;
  };
  uint32_t live = 0;
  uint32_t in_block = 0;

  IdList() : one(0) {}

  size_t slots() const { return in_block ? block->ids.size() : live; }
  bool holds(uint32_t pos, NodeId id) const {
    if (!in_block) return pos == 0 && live == 1 && one == id;
    return pos < block->ids.size() && block->ids[pos] == id && !block->is_dead(pos);
  }

  uint32_t append(NodeId id) {
    if (!in_block && live == 0) {
      one = id;
      live = 1;
      return 0;
    }
    if (!in_block) {
      IdBlock* b = new IdBlock;
      b->ids.reserve(2);
      b->ids.push_back(one);
      block = b;
      in_block = 1;
    }
    size_t pos = block->ids.size();
    block->ids.push_back(id);
    if (!block->dead.empty() && (pos >> 6) >= block->dead.size()) block->dead.push_back(0);
    ++live;
    return static_cast<uint32_t>(pos);
  }

  void kill(uint32_t pos) {
    --live;
    if (!in_block) return;
    if (block->dead.empty()) block->dead.assign((block->ids.size() + 63) / 64, 0);
    block->dead[pos >> 6] |= uint64_t{1} << (pos & 63);
  }

  template <typename F>
  void for_each_live(F&& f) const {
    if (!in_block) {
      if (live) f(one);
      return;
    }
    const std::vector<NodeId>& ids = block->ids;
    if (block->dead.empty()) {
      for (NodeId id : ids) f(id);
    } else {
      for (size_t i = 0; i < ids.size(); ++i)
        if (!block->is_dead(i)) f(ids[i]);
    }
  }
  // Visits live ids from the first; stops when f returns false.
  template <typename F>
  bool visit_live(F&& f) const {
    if (!in_block) return live == 0 || f(one);
    const std::vector<NodeId>& ids = block->ids;
    for (size_t i = 0; i < ids.size(); ++i)
      if (!block->is_dead(i) && !f(ids[i])) return false;
    return true;
  }

  void release() {
    if (in_block) delete block;
    in_block = 0;
    live = 0;
  }
};

struct OrderedIndex::Entry {
  StoredKey key;
  IdList ids;
};

static_assert(sizeof(OrderedIndex::StoredKey) == 16);
static_assert(sizeof(OrderedIndex::IdList) == 16);
static_assert(std::is_trivially_copyable_v<OrderedIndex::Entry>);

// Entries move between and within leaves by plain copies: they are plain
// data whose owned parts (key text, id block) follow the copy.
struct OrderedIndex::Leaf {
  static constexpr uint32_t kCapacity = 127;
  uint32_t count = 0;
  Entry entries[kCapacity];
};

// ---- Member slots

std::optional<uint32_t> MemberSlots::slot_of(NodeId id) const {
  if (const NodeData* node = nodes_.find(id)) return node->member_pos;
  return filed_ ? filed_(id) : std::nullopt;
}

// ---- Construction

OrderedIndex::OrderedIndex() = default;

OrderedIndex::~OrderedIndex() {
  for (Leaf* leaf : leaves_) {
    for (uint32_t i = 0; i < leaf->count; ++i) {
      release(leaf->entries[i].key);
      leaf->entries[i].ids.release();
    }
    delete leaf;
  }
}

OrderedIndex::OrderedIndex(OrderedIndex&& other) noexcept
    : leaves_(std::move(other.leaves_)),
      lasts_(std::move(other.lasts_)),
      positions_(std::move(other.positions_)),
      filed_positions_(std::move(other.filed_positions_)),
      keys_(std::exchange(other.keys_, 0)),
      empty_(std::exchange(other.empty_, 0)),
      ids_(std::exchange(other.ids_, 0)) {
  other.leaves_.clear();
  other.lasts_.clear();
}

OrderedIndex& OrderedIndex::operator=(OrderedIndex&& other) noexcept {
  if (this != &other) {
    OrderedIndex dropped(std::move(*this));
    leaves_ = std::move(other.leaves_);
    other.leaves_.clear();
    lasts_ = std::move(other.lasts_);
    other.lasts_.clear();
    positions_ = std::move(other.positions_);
    filed_positions_ = std::move(other.filed_positions_);
    keys_ = std::exchange(other.keys_, 0);
    empty_ = std::exchange(other.empty_, 0);
    ids_ = std::exchange(other.ids_, 0);
  }
  return *this;
}

// ---- Builder

struct OrderedIndex::Builder::Item {
  StoredKey key;  // owned
  NodeId id;
  uint32_t slot;
  uint32_t order;  // member order, which breaks ties so the sort is stable
};

OrderedIndex::Builder::Builder() = default;

OrderedIndex::Builder::~Builder() {
  for (Item& item : items_) release(item.key);
}

void OrderedIndex::Builder::add(const IndexKey& key, NodeId id, uint32_t slot) {
  items_.push_back(Item{own(key_view(key)), id, slot, static_cast<uint32_t>(items_.size())});
}

void OrderedIndex::append_leaf_entry(Entry&& entry) {
  if (leaves_.empty() || leaves_.back()->count == Leaf::kCapacity) {
    leaves_.push_back(new Leaf);
    lasts_.emplace_back();
  }
  Leaf& leaf = *leaves_.back();
  leaf.entries[leaf.count++] = entry;
  lasts_.back() = entry.key;
  ++keys_;
}

void OrderedIndex::refresh_last(size_t leaf) {
  const Leaf& l = *leaves_[leaf];
  lasts_[leaf] = l.entries[l.count - 1].key;
}

void OrderedIndex::insert_leaf(size_t at, Leaf* leaf) {
  leaves_.insert(leaves_.begin() + static_cast<ptrdiff_t>(at), leaf);
  lasts_.insert(lasts_.begin() + static_cast<ptrdiff_t>(at), StoredKey());
}

OrderedIndex OrderedIndex::Builder::finish() && {
  std::sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
    int c = compare(a.key, b.key);
    return c != 0 ? c < 0 : a.order < b.order;
  });
  OrderedIndex index;
  // Both position tables sized once, to the highest slot of each kind.
  size_t member_slots = 0, filed_slots = 0;
  for (const Item& item : items_) {
    if (item.slot & kFiledSlot) filed_slots = std::max<size_t>(filed_slots, size_t{item.slot - kFiledSlot} + 1);
    else member_slots = std::max<size_t>(member_slots, size_t{item.slot} + 1);
  }
  index.positions_.assign(member_slots, kAbsent);
  index.filed_positions_.assign(filed_slots, kAbsent);
  size_t i = 0;
  while (i < items_.size()) {
    size_t end = i + 1;
    while (end < items_.size() && compare(items_[end].key, items_[i].key) == 0) ++end;
    Entry entry;
    entry.key = items_[i].key;  // the entry takes over this copy
    items_[i].key.tag = kNull;
    for (size_t j = i + 1; j < end; ++j) release(items_[j].key);
    if (end - i == 1) {
      entry.ids.one = items_[i].id;
      entry.ids.live = 1;
    } else {
      IdBlock* block = new IdBlock;
      block->ids.reserve(end - i);
      entry.ids.block = block;
      entry.ids.in_block = 1;
      entry.ids.live = static_cast<uint32_t>(end - i);
    }
    for (size_t j = i; j < end; ++j) {
      if (entry.ids.in_block) entry.ids.block->ids.push_back(items_[j].id);
      index.position_at(items_[j].slot) = static_cast<uint32_t>(j - i);
    }
    index.ids_ += end - i;
    index.append_leaf_entry(std::move(entry));
    i = end;
  }
  items_.clear();
  return index;
}

// ---- Search

OrderedIndex::Cursor OrderedIndex::lower_bound(const StoredKey& key, bool after_equal) const {
  // The first entry whose key is >= key (> key when after_equal). Leaves
  // are found by their last keys, which sit in one array so that the
  // search touches no leaf but the one it ends in.
  auto before = [&](const StoredKey& k) {
    int c = compare(k, key);
    return after_equal ? c <= 0 : c < 0;
  };
  size_t lo = static_cast<size_t>(std::partition_point(lasts_.begin(), lasts_.end(), before) - lasts_.begin());
  if (lo == leaves_.size()) return {lo, 0};
  const Leaf& leaf = *leaves_[lo];
  const Entry* first = leaf.entries;
  const Entry* at =
      std::partition_point(first, first + leaf.count, [&](const Entry& e) { return before(e.key); });
  return {lo, static_cast<size_t>(at - first)};
}

const OrderedIndex::Entry* OrderedIndex::find(const StoredKey& key) const {
  Cursor at = lower_bound(key, false);
  if (at.leaf == leaves_.size()) return nullptr;
  const Entry& e = leaves_[at.leaf]->entries[at.entry];
  return compare(e.key, key) == 0 ? &e : nullptr;
}

OrderedIndex::Entry* OrderedIndex::find(const StoredKey& key) {
  return const_cast<Entry*>(static_cast<const OrderedIndex*>(this)->find(key));
}

// ---- Entry insertion and removal

OrderedIndex::Entry& OrderedIndex::insert_at(Cursor at, const StoredKey& key) {
  Entry entry;
  entry.key = own(key);
  ++keys_;
  if (leaves_.empty()) {
    insert_leaf(0, new Leaf);
    at = {0, 0};
  } else if (at.leaf == leaves_.size()) {
    // Past the last key: append to the last leaf.
    at.leaf = leaves_.size() - 1;
    at.entry = leaves_[at.leaf]->count;
  }
  Leaf* leaf = leaves_[at.leaf];
  if (leaf->count == Leaf::kCapacity && drop_empty_entries(at.leaf)) {
    const Entry* first = leaf->entries;
    at.entry = static_cast<size_t>(
        std::partition_point(first, first + leaf->count, [&](const Entry& e) { return compare(e.key, entry.key) < 0; }) -
        first);
  }
  if (leaf->count == Leaf::kCapacity) {
    Leaf* next = new Leaf;
    if (at.leaf + 1 == leaves_.size() && at.entry == leaf->count) {
      // Keys arriving in ascending order start a new leaf, so a sequential
      // load leaves full leaves behind.
      insert_leaf(leaves_.size(), next);
      next->entries[0] = entry;
      next->count = 1;
      refresh_last(leaves_.size() - 1);
      return next->entries[0];
    }
    uint32_t keep = Leaf::kCapacity / 2;
    next->count = leaf->count - keep;
    std::memcpy(static_cast<void*>(next->entries), leaf->entries + keep, next->count * sizeof(Entry));
    leaf->count = keep;
    insert_leaf(at.leaf + 1, next);
    refresh_last(at.leaf);
    refresh_last(at.leaf + 1);
    if (at.entry > keep) {
      leaf = next;
      ++at.leaf;
      at.entry -= keep;
    }
  }
  Entry* slot = leaf->entries + at.entry;
  std::memmove(static_cast<void*>(slot + 1), slot, (leaf->count - at.entry) * sizeof(Entry));
  *slot = entry;
  ++leaf->count;
  refresh_last(at.leaf);
  return *slot;
}

bool OrderedIndex::drop_empty_entries(size_t leaf_index) {
  Leaf* leaf = leaves_[leaf_index];
  uint32_t out = 0;
  for (uint32_t i = 0; i < leaf->count; ++i) {
    Entry& e = leaf->entries[i];
    if (e.ids.live == 0) {
      release(e.key);
      --empty_;
      continue;
    }
    leaf->entries[out++] = e;
  }
  bool dropped = out != leaf->count;
  leaf->count = out;
  if (out > 0) refresh_last(leaf_index);
  return dropped;
}

void OrderedIndex::repack(const MemberSlots* compact_with) {
  std::vector<Leaf*> old = std::move(leaves_);
  leaves_.clear();
  lasts_.clear();
  keys_ = 0;
  empty_ = 0;
  for (Leaf* leaf : old) {
    for (uint32_t i = 0; i < leaf->count; ++i) {
      Entry& e = leaf->entries[i];
      if (e.ids.live == 0) {
        release(e.key);
        continue;
      }
      if (compact_with && e.ids.in_block) {
        if (e.ids.slots() != e.ids.live) compact_list(e, *compact_with);
        if (e.ids.in_block) {
          e.ids.block->ids.shrink_to_fit();
          e.ids.block->dead.shrink_to_fit();
        }
      }
      append_leaf_entry(std::move(e));
    }
    delete leaf;
  }
}

// ---- Upkeep

uint32_t* OrderedIndex::position_of(uint32_t slot) {
  return const_cast<uint32_t*>(static_cast<const OrderedIndex*>(this)->position_of(slot));
}

const uint32_t* OrderedIndex::position_of(uint32_t slot) const {
  const std::vector<uint32_t>& table = slot & kFiledSlot ? filed_positions_ : positions_;
  const uint32_t at = slot & ~kFiledSlot;
  return at < table.size() ? table.data() + at : nullptr;
}

uint32_t& OrderedIndex::position_at(uint32_t slot) {
  std::vector<uint32_t>& table = slot & kFiledSlot ? filed_positions_ : positions_;
  const uint32_t at = slot & ~kFiledSlot;
  if (at >= table.size()) table.resize(size_t{at} + 1, kAbsent);
  return table[at];
}

bool OrderedIndex::holds_slot(uint32_t slot) const {
  const uint32_t* position = position_of(slot);
  return position != nullptr && *position != kAbsent;
}

void OrderedIndex::add(const IndexKey& key, NodeId id, uint32_t slot, const MemberSlots& slots) {
  // Requires: id is a member whose slot is `slot` (the member-position
  // invariant above).
  assert(slots.slot_of(id) == slot);
  if (holds_slot(slot)) remove(std::nullopt, id, slot, slots);
  StoredKey probe = key_view(key);
  Cursor at = lower_bound(probe, false);
  Entry* entry = nullptr;
  if (at.leaf < leaves_.size() && compare(leaves_[at.leaf]->entries[at.entry].key, probe) == 0) {
    entry = &leaves_[at.leaf]->entries[at.entry];
    if (entry->ids.live == 0) {
      --empty_;
      ++keys_;
    }
  } else {
    entry = &insert_at(at, probe);
  }
  position_at(slot) = entry->ids.append(id);
  ++ids_;
}

OrderedIndex::Cursor OrderedIndex::locate_slot_position(NodeId id, uint32_t position) const {
  // The slow way, for an id whose key is not known: every list is asked
  // whether it holds id at its recorded position.
  for (size_t l = 0; l < leaves_.size(); ++l)
    for (uint32_t e = 0; e < leaves_[l]->count; ++e)
      if (leaves_[l]->entries[e].ids.holds(position, id)) return {l, e};
  return {leaves_.size(), 0};
}

bool OrderedIndex::remove(const std::optional<IndexKey>& key_hint, NodeId id, uint32_t slot,
                          const MemberSlots& slots) {
  if (!holds_slot(slot)) return false;
  const uint32_t position = *position_of(slot);
  Cursor at{leaves_.size(), 0};
  if (key_hint) {
    StoredKey probe = key_view(*key_hint);
    Cursor c = lower_bound(probe, false);
    if (c.leaf < leaves_.size()) {
      const Entry& e = leaves_[c.leaf]->entries[c.entry];
      if (compare(e.key, probe) == 0 && e.ids.holds(position, id)) at = c;
    }
  }
  if (at.leaf == leaves_.size()) at = locate_slot_position(id, position);
  *position_of(slot) = kAbsent;
  if (at.leaf == leaves_.size()) return false;
  Entry& entry = leaves_[at.leaf]->entries[at.entry];
  entry.ids.kill(position);
  --ids_;
  if (entry.ids.live == 0) {
    // The emptied key stays in place as an empty entry, which a re-put
    // under the same key takes again without moving any entry; empty
    // entries are dropped once they outnumber the keys, or when a full
    // leaf needs room.
    entry.ids.release();
    --keys_;
    ++empty_;
    if (empty_ > keys_) repack(nullptr);
    return true;
  }
  // Rewrite once the dead slots outnumber the live ones: each rewrite is
  // paid for by as many removals as it copies ids.
  if (entry.ids.slots() - entry.ids.live > entry.ids.live) compact_list(entry, slots);
  return true;
}

void OrderedIndex::compact_list(Entry& entry, const MemberSlots& slots) {
  IdList& list = entry.ids;
  if (!list.in_block) return;
  std::vector<NodeId> ids;
  ids.reserve(list.live);
  list.for_each_live([&](NodeId id) { ids.push_back(id); });
  for (uint32_t pos = 0; pos < ids.size(); ++pos) {
    std::optional<uint32_t> slot = slots.slot_of(ids[pos]);
    // Requires: every id of the list has its slot (the invariant above).
    assert(slot.has_value() && position_of(*slot) != nullptr);
    if (uint32_t* position = slot ? position_of(*slot) : nullptr) *position = pos;
  }
  if (ids.size() == 1) {
    NodeId only = ids[0];
    list.release();
    list.one = only;
    list.live = 1;
    return;
  }
  list.block->ids = std::move(ids);
  list.block->dead.clear();
  list.block->dead.shrink_to_fit();
}

void OrderedIndex::squeeze_slots(std::span<const uint64_t> dead) {
  size_t out = 0;
  for (size_t i = 0; i < positions_.size(); ++i) {
    bool is_dead = (i >> 6) < dead.size() && ((dead[i >> 6] >> (i & 63)) & 1);
    if (!is_dead) positions_[out++] = positions_[i];
  }
  positions_.resize(out);
}

void OrderedIndex::shrink(const MemberSlots& slots) {
  repack(&slots);
  leaves_.shrink_to_fit();
  lasts_.shrink_to_fit();
  for (std::vector<uint32_t>* table : {&positions_, &filed_positions_}) {
    while (!table->empty() && table->back() == kAbsent) table->pop_back();
    table->shrink_to_fit();
  }
}

// ---- Reads

std::optional<std::vector<NodeId>> OrderedIndex::lookup(const IndexKey& key) const {
  const Entry* e = find(key_view(key));
  if (!e || e->ids.live == 0) return std::nullopt;
  std::vector<NodeId> out;
  out.reserve(e->ids.live);
  e->ids.for_each_live([&](NodeId id) { out.push_back(id); });
  return out;
}

template <typename Visit>
void OrderedIndex::walk_range(const IndexBound& lower, const IndexBound& upper, Visit&& visit) const {
  Cursor at{0, 0};
  if (const auto* b = std::get_if<IndexBound::Included>(&lower.kind)) at = lower_bound(key_view(b->key), false);
  else if (const auto* b = std::get_if<IndexBound::Excluded>(&lower.kind)) at = lower_bound(key_view(b->key), true);
  std::optional<StoredKey> end;
  bool end_included = false;
  if (const auto* b = std::get_if<IndexBound::Included>(&upper.kind)) {
    end = key_view(b->key);
    end_included = true;
  } else if (const auto* b = std::get_if<IndexBound::Excluded>(&upper.kind)) {
    end = key_view(b->key);
  }
  for (size_t l = at.leaf; l < leaves_.size(); ++l) {
    const Leaf& leaf = *leaves_[l];
    for (size_t i = (l == at.leaf ? at.entry : 0); i < leaf.count; ++i) {
      const Entry& e = leaf.entries[i];
      if (end) {
        int c = compare(e.key, *end);
        if (c > 0 || (c == 0 && !end_included)) return;
      }
      if (!visit(e)) return;
    }
  }
}

std::vector<NodeId> OrderedIndex::range(const IndexBound& lower, const IndexBound& upper) const {
  std::vector<NodeId> out;
  walk_range(lower, upper, [&](const Entry& e) {
    e.ids.for_each_live([&](NodeId id) { out.push_back(id); });
    return true;
  });
  return out;
}

void OrderedIndex::visit_key_counts(const IndexBound& lower, const IndexBound& upper,
                                    const KeyCountVisit& visit) const {
  walk_range(lower, upper, [&](const Entry& e) {
    return e.ids.live == 0 || visit(to_index_key(e.key), e.ids.live);
  });
}

std::vector<IndexEntry> OrderedIndex::scan(bool descending) const {
  std::vector<IndexEntry> out;
  out.reserve(keys_);
  for (const Leaf* leaf : leaves_) {
    for (uint32_t i = 0; i < leaf->count; ++i) {
      const Entry& e = leaf->entries[i];
      if (e.ids.live == 0) continue;
      IndexEntry& entry = out.emplace_back(IndexEntry{to_index_key(e.key), {}});
      entry.ids.reserve(e.ids.live);
      e.ids.for_each_live([&](NodeId id) { entry.ids.push_back(id); });
    }
  }
  if (descending) std::reverse(out.begin(), out.end());
  return out;
}

void OrderedIndex::visit_keys(bool descending, const KeyVisit& f) const {
  std::vector<NodeId> ids;
  auto one = [&](const Entry& e) {
    if (e.ids.live == 0) return true;
    const bool shared = e.key.tag == kNumber && number_key_is_shared(e.key.number());
    if (!e.ids.in_block) return f(std::span<const NodeId>(&e.ids.one, 1), shared);
    ids.clear();
    e.ids.for_each_live([&](NodeId id) { ids.push_back(id); });
    return f(ids, shared);
  };
  if (!descending) {
    for (const Leaf* leaf : leaves_)
      for (uint32_t i = 0; i < leaf->count; ++i)
        if (!one(leaf->entries[i])) return;
    return;
  }
  for (size_t l = leaves_.size(); l-- > 0;)
    for (uint32_t i = leaves_[l]->count; i-- > 0;)
      if (!one(leaves_[l]->entries[i])) return;
}

std::optional<IndexKey> OrderedIndex::lowest_key_above_null() const {
  for (const Leaf* leaf : leaves_)
    for (uint32_t i = 0; i < leaf->count; ++i)
      if (leaf->entries[i].ids.live != 0 && leaf->entries[i].key.tag != kNull)
        return to_index_key(leaf->entries[i].key);
  return std::nullopt;
}

std::optional<IndexKey> OrderedIndex::highest_key() const {
  for (size_t l = leaves_.size(); l-- > 0;)
    for (uint32_t i = leaves_[l]->count; i-- > 0;)
      if (leaves_[l]->entries[i].ids.live != 0) return to_index_key(leaves_[l]->entries[i].key);
  return std::nullopt;
}

size_t OrderedIndex::memory_bytes() const {
  size_t bytes = leaves_.capacity() * sizeof(Leaf*) + lasts_.capacity() * sizeof(StoredKey) +
                 (positions_.capacity() + filed_positions_.capacity()) * sizeof(uint32_t);
  for (const Leaf* leaf : leaves_) {
    bytes += sizeof(Leaf);
    for (uint32_t i = 0; i < leaf->count; ++i) {
      const Entry& e = leaf->entries[i];
      if (e.key.tag == kStr) bytes += e.key.len;
      if (e.ids.in_block)
        bytes += sizeof(IdBlock) + e.ids.block->ids.capacity() * sizeof(NodeId) +
                 e.ids.block->dead.capacity() * sizeof(uint64_t);
    }
  }
  return bytes;
}

}  // namespace quendal
