// The adjacency lists of the edge store: for every node, the list of edges
// leaving it (out) and the list of edges entering it (in).
//
// Layout, chosen for memory and for the cost of a link: one hash map from
// NodeId to a dense ordinal, shared by both directions, and one 32-byte
// slot per ordinal holding the node's two list headers. The entries live in
// blocks of AdjBlocks, so a list costs no allocation of its own and a
// growing list moves into the next size class only. Two per-direction maps
// of vector headers cost about three times as much per node.
//
// Invariants:
// (1) A node is in the ordinal map exactly while one of its lists exists.
//     A list emptied by removals still exists (and reads as an empty list);
//     only remove_node takes a node's lists away.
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
#include <vector>

#include "common/id_map.h"
#include "common/prefetch.h"
#include "storage/adj_blocks.h"

namespace quendal {

using NodeId = uint64_t;

struct AdjEntry {
  NodeId peer;  // the target in an out list, the source in an in list
  uint64_t type_hash;
  uint32_t meta_id;
  friend bool operator==(const AdjEntry&, const AdjEntry&) = default;
};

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
  AdjList(const AdjEntry* data, size_t size)
      : data_(const_cast<AdjEntry*>(data)), size_(static_cast<uint32_t>(size)), klass_(kView) {
    // Requires: a view fits the list's size field.
    assert(size < AdjBlocks::kMaxEntries);
  }

  const AdjEntry* begin() const { return data_; }
  const AdjEntry* end() const { return data_ + size_; }
  const AdjEntry* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const AdjEntry& operator[](size_t i) const {
    // Requires: i < size().
    assert(i < size_);
    return data_[i];
  }
  const AdjEntry& front() const { return (*this)[0]; }
  const AdjEntry& back() const { return (*this)[size_ - 1]; }
  // Same entries in the same order.
  friend bool operator==(const AdjList& a, const std::vector<AdjEntry>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  // Entries the list holds room for.
  size_t capacity() const {
    if (klass_ == kView) return size_;
    return klass_ == kNoBlock ? 0 : AdjBlocks::class_capacity(klass_);
  }

 private:
  friend class AdjacencyLists;
  static constexpr uint8_t kNoBlock = 0xFF;
  static constexpr uint8_t kView = 0xFE;

  AdjEntry* data_ = nullptr;
  uint32_t size_ = 0;
  uint8_t klass_ = kNoBlock;  // the block's size class
  bool exists_ = false;
};

class AdjacencyLists {
 public:
  // The node's list, or null when it has none.
  const AdjList* out(NodeId node) const { return list(node, AdjDir::Out); }
  const AdjList* in(NodeId node) const { return list(node, AdjDir::In); }
  const AdjList* list(NodeId node, AdjDir dir) const {
    const uint32_t* ord = ordinals_.find(node);
    if (!ord) return nullptr;
    const AdjList& l = side(slots_[*ord], dir);
    return l.exists_ ? &l : nullptr;
  }

  // Appends {to, type, meta} to out(from) and {from, type, meta} to in(to),
  // creating either list when missing.
  void append(NodeId from, NodeId to, uint64_t type_hash, uint32_t meta_id);
  // Appends one entry to a list, creating it when missing.
  void push(NodeId node, AdjDir dir, const AdjEntry& entry);
  // Creates the list when missing and gives it room for n entries.
  void reserve(NodeId node, AdjDir dir, size_t n);
  // Room for n nodes in all.
  void reserve_nodes(size_t n);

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
    ordinals_.for_each([&](uint64_t node, uint32_t ord) {
      const AdjList& l = side(slots_[ord], dir);
      if (l.exists_) f(node, l);
    });
  }

  // Asks the cache for what a push onto the node's list reads, in three
  // steps a loop takes a few items apart, each after the one before has
  // arrived: the map slot where a lookup starts, then the node's slot,
  // then the list's entries.
  void prefetch(NodeId node) const { ordinals_.prefetch(node); }
  void prefetch_slot(NodeId node) const {
    if (const uint32_t* ord = ordinals_.find(node)) prefetch_read(&slots_[*ord]);
  }
  void prefetch_entries(NodeId node, AdjDir dir) const {
    const AdjList* l = list(node, dir);
    if (!l || !l->data_ || l->capacity() == 0) return;
    prefetch_read(l->data_);
    prefetch_read(l->data_ + std::min<size_t>(l->size_, l->capacity() - 1));
  }

  // Nodes with a list in either direction.
  size_t node_count() const { return ordinals_.size(); }
  // Sum of the lengths of the out lists.
  size_t edge_count() const;
  // Bytes held: the ordinal map's slots, the node slots and the blocks.
  uint64_t memory_bytes() const;

 private:
  struct NodeSlot {
    AdjList out;
    AdjList in;
  };
  static const AdjList& side(const NodeSlot& s, AdjDir dir) { return dir == AdjDir::Out ? s.out : s.in; }
  static AdjList& side(NodeSlot& s, AdjDir dir) { return dir == AdjDir::Out ? s.out : s.in; }

  // The ordinal of `node`, made when missing.
  uint32_t ordinal(NodeId node);
  // The node's list of `dir`, or null.
  AdjList* find(NodeId node, AdjDir dir) {
    const uint32_t* ord = ordinals_.find(node);
    if (!ord) return nullptr;
    AdjList& l = side(slots_[*ord], dir);
    return l.exists_ ? &l : nullptr;
  }
  void push_entry(AdjList& list, const AdjEntry& entry) {
    if (list.size_ == list.capacity()) grow(list, size_t{list.size_} + 1);
    list.data_[list.size_++] = entry;
  }
  // Moves the list into a block of at least n entries.
  void grow(AdjList& list, size_t n);
  // Gives the list's block back and marks it missing.
  void drop(AdjList& list);
  // Frees the node's ordinal when neither of its lists exists.
  void release_if_unused(NodeId node, uint32_t ord);
  // Removes from the peers' lists of `dir` every entry naming `node`.
  void drop_from_peers(NodeId node, const AdjList& own, AdjDir peers_dir);

  IdMap<uint32_t> ordinals_;
  std::vector<NodeSlot> slots_;
  std::vector<uint32_t> free_ordinals_;
  AdjBlocks blocks_;
};

template <typename Pred>
size_t AdjacencyLists::erase_if(NodeId node, AdjDir dir, Pred pred) {
  AdjList* l = find(node, dir);
  if (!l) return 0;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < l->size_; ++i) {
    if (pred(l->data_[i])) continue;
    if (kept != i) l->data_[kept] = l->data_[i];
    ++kept;
  }
  const size_t removed = l->size_ - kept;
  l->size_ = kept;
  return removed;
}

}  // namespace quendal
