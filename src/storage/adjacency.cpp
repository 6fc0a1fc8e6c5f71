// Adjacency list edits: appends, growth into the next block class, removals
// and the removal of a node.
#include "storage/adjacency.h"

#include <algorithm>
#include <cstring>

namespace quendal {

uint32_t AdjacencyLists::make_list(NodeId node, AdjDir dir) {
  uint32_t ord = find_ordinal(node);
  if (ord == AdjOrdinals::kNone) {
    if (ordinals_.full()) rebuild_index(ordinals_.size() + 1);
    if (!free_ordinals_.empty()) {
      ord = free_ordinals_.back();
      free_ordinals_.pop_back();
    } else {
      ord = static_cast<uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    slots_[ord].node = node;
    ordinals_.insert(node, ord);
  }
  AdjList& l = side(slots_[ord], dir);
  if (!l.exists()) l.set(nullptr, AdjList::kNoBlock);
  return ord;
}

void AdjacencyLists::rebuild_index(size_t n) {
  ordinals_.reset_for(n);
  // The slots are read in order; the buckets they land in are asked for
  // a few slots ahead.
  constexpr uint32_t kAhead = 8;
  const uint32_t count = static_cast<uint32_t>(slots_.size());
  for (uint32_t ord = 0; ord < count; ++ord) {
    if (ord + kAhead < count) ordinals_.prefetch(slots_[ord + kAhead].node);
    const NodeSlot& s = slots_[ord];
    if (s.out.exists() || s.in.exists()) ordinals_.insert(s.node, ord);
  }
}

void AdjacencyLists::append(NodeId from, NodeId to, uint64_t type_hash, uint32_t meta_id) {
  // Both ordinals first: making the second may move the slots.
  const uint32_t f = make_list(from, AdjDir::Out);
  const uint32_t t = make_list(to, AdjDir::In);
  push_entry(slots_[f].out, AdjEntry{to, type_hash, meta_id});
  push_entry(slots_[t].in, AdjEntry{from, type_hash, meta_id});
}

void AdjacencyLists::append_run(NodeId from, std::span<const AdjEntry> run) {
  if (run.empty()) return;
  constexpr size_t kAhead = 8;
  // Ordinals are made in the order append makes them: the source's, then
  // each target's in turn. Making one may move the slots, so the source's
  // slot is looked up again by ordinal after each.
  const uint32_t f = make_list(from, AdjDir::Out);
  for (size_t i = 0; i < run.size(); ++i) {
    if (i + kAhead < run.size()) ordinals_.prefetch(run[i + kAhead].peer);
    const AdjEntry& e = run[i];
    const uint32_t t = make_list(e.peer, AdjDir::In);
    push_entry(slots_[f].out, e);
    push_entry(slots_[t].in, AdjEntry{from, e.type_hash, e.meta_id});
  }
}

void AdjacencyLists::push(NodeId node, AdjDir dir, const AdjEntry& entry) {
  push_entry(side(slots_[make_list(node, dir)], dir), entry);
}

void AdjacencyLists::reserve(NodeId node, AdjDir dir, size_t n) {
  AdjList& l = side(slots_[make_list(node, dir)], dir);
  if (n > l.capacity()) grow(l, n);
}

uint32_t AdjacencyLists::open_list(NodeId node, AdjDir dir, size_t room) {
  const uint32_t ord = make_list(node, dir);
  AdjList& l = side(slots_[ord], dir);
  if (l.size_ + room > l.capacity()) grow(l, l.size_ + room);
  return ord;
}

void AdjacencyLists::reserve_nodes(size_t n) {
  if (!ordinals_.room_for(n)) rebuild_index(n);
  slots_.reserve(n);
}

void AdjacencyLists::grow(AdjList& list, size_t n) {
  // Requires: the list is one of ours and n fits a block.
  assert(list.exists() && list.klass() != AdjList::kView && n <= AdjBlocks::kMaxEntries);
  const uint8_t k = AdjBlocks::class_for(static_cast<uint32_t>(n));
  AdjEntry* block = blocks_.take(k);
  if (list.size_ > 0) std::memcpy(static_cast<void*>(block), list.entries(), list.size_ * sizeof(AdjEntry));
  if (list.klass() != AdjList::kNoBlock) blocks_.release(list.entries(), list.klass());
  list.set(block, k);
}

void AdjacencyLists::drop(AdjList& list) {
  if (list.exists() && list.klass() != AdjList::kNoBlock) blocks_.release(list.entries(), list.klass());
  list = AdjList();
}

void AdjacencyLists::release_if_unused(uint32_t ord) {
  const NodeSlot& s = slots_[ord];
  if (s.out.exists() || s.in.exists()) return;
  ordinals_.erase(s.node, ord);
  free_ordinals_.push_back(ord);
}

void AdjacencyLists::set_peer(NodeId from, size_t pos, NodeId to) {
  AdjList* l = find(from, AdjDir::Out);
  // Requires: the entry exists.
  assert(l && pos < l->size_);
  l->entries()[pos].peer = to;
}

void AdjacencyLists::drop_from_peers(NodeId node, const AdjList& own, AdjDir peers_dir) {
  // Each peer's list is edited once, however many edges join the two.
  std::vector<NodeId> peers;
  peers.reserve(own.size());
  for (const AdjEntry& e : own) peers.push_back(e.peer);
  std::sort(peers.begin(), peers.end());
  peers.erase(std::unique(peers.begin(), peers.end()), peers.end());
  for (NodeId peer : peers)
    erase_if(peer, peers_dir, [&](const AdjEntry& e) { return e.peer == node; });
}

void AdjacencyLists::remove_node(NodeId node) {
  const uint32_t ord = find_ordinal(node);
  if (ord == AdjOrdinals::kNone) return;
  // The out list leaves first, so that a loop's entry in the node's own in
  // list goes with it, as it would from any other peer.
  if (slots_[ord].out.exists()) {
    AdjList out = slots_[ord].out;
    slots_[ord].out = AdjList();
    drop_from_peers(node, out, AdjDir::In);
    drop(out);
  }
  if (slots_[ord].in.exists()) {
    AdjList in = slots_[ord].in;
    slots_[ord].in = AdjList();
    drop_from_peers(node, in, AdjDir::Out);
    drop(in);
  }
  release_if_unused(ord);
}

void AdjacencyLists::append_all(const AdjacencyLists& other) {
  for (AdjDir dir : {AdjDir::Out, AdjDir::In}) {
    other.for_each(dir, [&](NodeId node, const AdjList& entries) {
      AdjList& l = side(slots_[make_list(node, dir)], dir);
      if (l.size_ + entries.size() > l.capacity()) grow(l, l.size_ + entries.size());
      if (!entries.empty())
        std::memcpy(static_cast<void*>(l.entries() + l.size_), entries.data(), entries.size() * sizeof(AdjEntry));
      l.size_ += static_cast<uint32_t>(entries.size());
    });
  }
}

size_t AdjacencyLists::edge_count() const {
  size_t n = 0;
  for (const NodeSlot& s : slots_) n += s.out.size();
  return n;
}

uint64_t AdjacencyLists::memory_bytes() const {
  return ordinals_.bytes() + slots_.capacity() * sizeof(NodeSlot) +
         free_ordinals_.capacity() * sizeof(uint32_t) + blocks_.bytes();
}

}  // namespace quendal
