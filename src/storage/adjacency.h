// The adjacency lists of the edge store: for every node, the list of edges
// leaving it (out) and the list of edges entering it (in).
//
// An entry is 20 bytes with 4-byte alignment: its two 64-bit fields are
// SplitU64 (two 32-bit halves), so the 32-bit meta id leaves no tail
// padding. Entries are most of the store's memory (two per edge), and 24
// bytes would cost 8 more per edge. No packing pragma is used, so a
// reference to a field is never misaligned; fields read as values.
//
// Layout, chosen for memory and for the cost of a link: one index from
// NodeId to a dense ordinal, shared by both directions, and one 32-byte
// slot per ordinal holding the node's id and its two 12-byte list
// headers. A header keeps its block's size class in bits 48-55 of the
// word that holds the block's address (no user-space address on the
// machines this builds for reaches them; AdjBlocks refuses a chunk whose
// address would), so a header is an address and a length, and a slot
// costs a database of a million linked nodes 8 MB less than with the
// class in a field of its own. The
// index keeps only ordinals (adj_ordinals.h) and checks a match against
// the id in the slot, which a lookup reads next anyway. The entries live
// in blocks of AdjBlocks, so a list costs no allocation of its own and a
// growing list moves into the next size class only. Two per-direction
// maps of vector headers cost about three times as much per node.
//
// Invariants:
// (1) A node is in the ordinal index exactly while one of its lists
//     exists, and its slot then holds its id. A list emptied by removals
//     still exists (and reads as an empty list); only remove_node takes a
//     node's lists away.
// (2) A list keeps the order in which entries were appended; a removal
//     keeps the order of the entries that remain.
// (3) Every block a list holds comes from this object's pool.
//
// A pointer to an AdjList from out() or in() stays valid until the next
// write to this object.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/prefetch.h"
#include "common/split_u64.h"
#include "storage/adj_blocks.h"
#include "storage/adj_ordinals.h"

namespace quendal {

using NodeId = uint64_t;

struct AdjEntry {
  SplitU64 peer;  // NodeId: the target in an out list, the source in an in list
  SplitU64 type_hash;
  uint32_t meta_id;
  friend bool operator==(const AdjEntry&, const AdjEntry&) = default;
};
static_assert(sizeof(AdjEntry) == 20 && alignof(AdjEntry) == 4);
static_assert(std::is_trivial_v<AdjEntry>);

enum class AdjDir : uint8_t { Out, In };

// One node's list in one direction, read like a vector of AdjEntry. It can
// also view entries held elsewhere (a merged list of a paged handle).
class AdjList {
 public:
  using value_type = AdjEntry;
  using iterator = const AdjEntry*;
  using const_iterator = const AdjEntry*;

  AdjList() = default;
  // Views `size` entries at `data`, which the caller keeps alive.
  AdjList(const AdjEntry* data, size_t size) : size_(static_cast<uint32_t>(size)) {
    // Requires: a view fits the list's size field.
    assert(size < AdjBlocks::kMaxEntries);
    set(const_cast<AdjEntry*>(data), kView);
  }

  const AdjEntry* begin() const { return entries(); }
  const AdjEntry* end() const { return entries() + size_; }
  const AdjEntry* data() const { return entries(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const AdjEntry& operator[](size_t i) const {
    // Requires: i < size().
    assert(i < size_);
    return entries()[i];
  }
  const AdjEntry& front() const { return (*this)[0]; }
  const AdjEntry& back() const { return (*this)[size_ - 1]; }
  // Same entries in the same order.
  friend bool operator==(const AdjList& a, const std::vector<AdjEntry>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  // Entries the list holds room for.
  size_t capacity() const {
    const uint8_t k = klass();
    if (k == kView) return size_;
    return k == kNoBlock || !exists() ? 0 : AdjBlocks::class_capacity(k);
  }

 private:
  friend class AdjacencyLists;
  // The class field of a list without a block, and of a view.
  static constexpr uint8_t kNoBlock = 0xFF;
  static constexpr uint8_t kView = 0xFE;
  static constexpr int kClassShift = 48;
  static constexpr uint64_t kAddressMask = (uint64_t{1} << kClassShift) - 1;

  AdjEntry* entries() const {
    return reinterpret_cast<AdjEntry*>(static_cast<uintptr_t>(uint64_t{word_} & kAddressMask));
  }
  // The block's size class, kNoBlock or kView.
  uint8_t klass() const { return static_cast<uint8_t>(uint64_t{word_} >> kClassShift); }
  // A list that does not exist has the word 0; one that exists has a
  // class field, kNoBlock while it has no block.
  bool exists() const { return uint64_t{word_} != 0; }
  void set(AdjEntry* data, uint8_t klass) {
    const uint64_t address = reinterpret_cast<uintptr_t>(data);
    // Requires: the address leaves the class bits free (AdjBlocks checks
    // every chunk it takes; a view's address comes from the heap too).
    assert((address & ~kAddressMask) == 0);
    word_ = address | (uint64_t{klass} << kClassShift);
  }

  SplitU64 word_ = SplitU64(0);  // address | class << 48; 0: no list
  uint32_t size_ = 0;
};
static_assert(sizeof(AdjList) == 12 && alignof(AdjList) == 4);
static_assert(sizeof(void*) == 8, "list headers keep a size class above a 48-bit address");

class AdjacencyLists {
 public:
  AdjacencyLists() = default;
  // A moved-from set is empty and usable.
  AdjacencyLists(AdjacencyLists&& other) noexcept { swap(other); }
  AdjacencyLists& operator=(AdjacencyLists&& other) noexcept {
    AdjacencyLists taken(std::move(other));
    swap(taken);
    return *this;
  }
  void swap(AdjacencyLists& other) noexcept {
    ordinals_.swap(other.ordinals_);
    slots_.swap(other.slots_);
    free_ordinals_.swap(other.free_ordinals_);
    std::swap(blocks_, other.blocks_);
  }

  // The node's list, or null when it has none.
  const AdjList* out(NodeId node) const { return list(node, AdjDir::Out); }
  const AdjList* in(NodeId node) const { return list(node, AdjDir::In); }
  const AdjList* list(NodeId node, AdjDir dir) const {
    const uint32_t ord = find_ordinal(node);
    if (ord == AdjOrdinals::kNone) return nullptr;
    const AdjList& l = side(slots_[ord], dir);
    return l.exists() ? &l : nullptr;
  }

  // Appends {to, type, meta} to out(from) and {from, type, meta} to in(to),
  // creating either list when missing.
  void append(NodeId from, NodeId to, uint64_t type_hash, uint32_t meta_id);
  // What append does for each entry of `run` in turn, the entries' peers
  // being the targets: the run goes onto out(from), found once, and each
  // target's in list gets its entry. Hot loop of a topology load: the
  // targets' index buckets are asked for a few entries ahead.
  void append_run(NodeId from, std::span<const AdjEntry> run);
  // Appends one entry to a list, creating it when missing.
  void push(NodeId node, AdjDir dir, const AdjEntry& entry);
  // Creates the list when missing and gives it room for n entries.
  void reserve(NodeId node, AdjDir dir, size_t n);
  // Room for n nodes in all.
  void reserve_nodes(size_t n);

  // The fill of a load that knows every list's length before it starts,
  // by slot ordinal instead of by node id, so that no entry costs a probe
  // of the index. open_list makes the node's list of `dir` when missing,
  // gives it room for `room` entries beyond those it holds and returns the
  // ordinal of the node's slot, which stays the node's until remove_node
  // takes its lists away. push_at appends to the list of that slot; it
  // grows the list when the room runs out, like push.
  uint32_t open_list(NodeId node, AdjDir dir, size_t room);
  void push_at(uint32_t ord, AdjDir dir, const AdjEntry& entry) {
    // Requires: ord names a slot whose list of `dir` exists.
    assert(ord < slots_.size() && side(slots_[ord], dir).exists());
    push_entry(side(slots_[ord], dir), entry);
  }
  // Asks the cache for the slot at ord, and (in a later call, once the
  // slot has arrived) for the place of the next entry of its list.
  void prefetch_slot_at(uint32_t ord) const {
    const char* s = reinterpret_cast<const char*>(&slots_[ord]);
    prefetch_read(s);
    prefetch_read(s + sizeof(NodeSlot) - 1);
  }
  void prefetch_tail_at(uint32_t ord, AdjDir dir) const {
    const AdjList& l = side(slots_[ord], dir);
    if (l.klass() < AdjBlocks::kClassCount) prefetch_read(l.entries() + l.size_);
  }

  // Removes the entries of a list that satisfy pred, keeping the order of
  // the others; returns how many went.
  template <typename Pred>
  size_t erase_if(NodeId node, AdjDir dir, Pred pred);
  // Requires: pos < out(from)->size(). The entry's peer becomes `to`.
  void set_peer(NodeId from, size_t pos, NodeId to);

  // Takes a node's lists away and its entries out of its peers' lists.
  void remove_node(NodeId node);

  // Appends every list of `other` to this object's list of the same node
  // and direction, creating lists as needed.
  void append_all(const AdjacencyLists& other);

  // f(node, list) for every existing list of a direction, in no fixed
  // order.
  template <typename F>
  void for_each(AdjDir dir, F&& f) const {
    for (const NodeSlot& s : slots_) {
      const AdjList& l = side(s, dir);
      if (l.exists()) f(NodeId{s.node}, l);
    }
  }

  // Asks the cache for what a push onto the node's list reads, in three
  // steps a loop takes a few items apart, each after the one before has
  // arrived: the index bucket where a lookup starts, then the node's slot
  // (both of its cache lines when it spans two), then the list's entries.
  void prefetch(NodeId node) const { ordinals_.prefetch(node); }
  void prefetch_slot(NodeId node) const {
    const uint32_t ord = ordinals_.guess(node);
    if (ord == AdjOrdinals::kNone) return;
    const char* s = reinterpret_cast<const char*>(&slots_[ord]);
    prefetch_read(s);
    prefetch_read(s + sizeof(NodeSlot) - 1);
  }
  void prefetch_entries(NodeId node, AdjDir dir) const {
    const AdjList* l = list(node, dir);
    if (!l || l->capacity() == 0) return;
    prefetch_read(l->entries());
    prefetch_read(l->entries() + std::min<size_t>(l->size_, l->capacity() - 1));
  }

  // Nodes with a list in either direction.
  size_t node_count() const { return ordinals_.size(); }
  // Sum of the lengths of the out lists.
  size_t edge_count() const;
  // Bytes held: the ordinal index, the node slots and the blocks.
  uint64_t memory_bytes() const;

  // Test hook (see AdjOrdinals::TEST_plain_hash). Requires: no lists yet.
  void TEST_plain_hash() { ordinals_.TEST_plain_hash(); }

 private:
  struct NodeSlot {
    AdjList out;
    AdjList in;
    SplitU64 node = SplitU64(0);  // meaningful while one of the lists exists
  };
  static_assert(sizeof(NodeSlot) == 32);
  static const AdjList& side(const NodeSlot& s, AdjDir dir) { return dir == AdjDir::Out ? s.out : s.in; }
  static AdjList& side(NodeSlot& s, AdjDir dir) { return dir == AdjDir::Out ? s.out : s.in; }

  uint32_t find_ordinal(NodeId node) const {
    return ordinals_.find(node, [&](uint32_t ord) { return slots_[ord].node == node; });
  }
  // The node's list of `dir`, made (empty) when missing, and the ordinal
  // of the node's slot. The list is marked as existing before anything
  // else can rebuild the index, which keeps exactly the slots with a list.
  uint32_t make_list(NodeId node, AdjDir dir);
  // Refills the index from the slots, sized for n entries.
  void rebuild_index(size_t n);
  // The node's list of `dir`, or null.
  AdjList* find(NodeId node, AdjDir dir) {
    const uint32_t ord = find_ordinal(node);
    if (ord == AdjOrdinals::kNone) return nullptr;
    AdjList& l = side(slots_[ord], dir);
    return l.exists() ? &l : nullptr;
  }
  void push_entry(AdjList& list, const AdjEntry& entry) {
    if (list.size_ == list.capacity()) grow(list, size_t{list.size_} + 1);
    list.entries()[list.size_++] = entry;
  }
  // Moves the list into a block of at least n entries.
  void grow(AdjList& list, size_t n);
  // Gives the list's block back and marks it missing.
  void drop(AdjList& list);
  // Frees the node's ordinal when neither of its lists exists.
  void release_if_unused(uint32_t ord);
  // Removes from the peers' lists of `dir` every entry naming `node`.
  void drop_from_peers(NodeId node, const AdjList& own, AdjDir peers_dir);

  AdjOrdinals ordinals_;
  std::vector<NodeSlot> slots_;
  std::vector<uint32_t> free_ordinals_;
  AdjBlocks blocks_;
};

template <typename Pred>
size_t AdjacencyLists::erase_if(NodeId node, AdjDir dir, Pred pred) {
  AdjList* l = find(node, dir);
  if (!l) return 0;
  AdjEntry* data = l->entries();
  uint32_t kept = 0;
  for (uint32_t i = 0; i < l->size_; ++i) {
    if (pred(data[i])) continue;
    if (kept != i) data[kept] = data[i];
    ++kept;
  }
  const size_t removed = l->size_ - kept;
  l->size_ = kept;
  return removed;
}

}  // namespace quendal
