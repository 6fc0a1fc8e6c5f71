// Adjacency list edits: appends, growth into the next block class, removals
// and the removal of a node.
#include "storage/adjacency.h"

#include <algorithm>
#include <cstring>

namespace quendal {

uint32_t AdjacencyLists::ordinal(NodeId node) {
  auto [ord, inserted] = ordinals_.try_emplace(node);
  if (!inserted) return *ord;
  if (!free_ordinals_.empty()) {
    *ord = free_ordinals_.back();
    free_ordinals_.pop_back();
  } else {
    *ord = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  return *ord;
}

void AdjacencyLists::append(NodeId from, NodeId to, uint64_t type_hash, uint32_t meta_id) {
  // Both ordinals first: making the second may move the slots.
  const uint32_t f = ordinal(from);
  const uint32_t t = ordinal(to);
  AdjList& out = slots_[f].out;
  out.exists_ = true;
  push_entry(out, AdjEntry{to, type_hash, meta_id});
  AdjList& in = slots_[t].in;
  in.exists_ = true;
  push_entry(in, AdjEntry{from, type_hash, meta_id});
}

void AdjacencyLists::push(NodeId node, AdjDir dir, const AdjEntry& entry) {
  AdjList& l = side(slots_[ordinal(node)], dir);
  l.exists_ = true;
  push_entry(l, entry);
}

void AdjacencyLists::reserve(NodeId node, AdjDir dir, size_t n) {
  AdjList& l = side(slots_[ordinal(node)], dir);
  l.exists_ = true;
  if (n > l.capacity()) grow(l, n);
}

void AdjacencyLists::reserve_nodes(size_t n) {
  ordinals_.reserve(n);
  slots_.reserve(n);
}

void AdjacencyLists::grow(AdjList& list, size_t n) {
  // Requires: the list is one of ours and n fits a block.
  assert(list.klass_ != AdjList::kView && n <= AdjBlocks::kMaxEntries);
  const uint8_t k = AdjBlocks::class_for(static_cast<uint32_t>(n));
  AdjEntry* block = blocks_.take(k);
  if (list.size_ > 0) std::memcpy(static_cast<void*>(block), list.data_, list.size_ * sizeof(AdjEntry));
  if (list.klass_ != AdjList::kNoBlock) blocks_.release(list.data_, list.klass_);
  list.data_ = block;
  list.klass_ = k;
}

void AdjacencyLists::drop(AdjList& list) {
  if (list.klass_ != AdjList::kNoBlock) blocks_.release(list.data_, list.klass_);
  list = AdjList();
}

void AdjacencyLists::release_if_unused(NodeId node, uint32_t ord) {
  const NodeSlot& s = slots_[ord];
  if (s.out.exists_ || s.in.exists_) return;
  ordinals_.erase(node);
  free_ordinals_.push_back(ord);
}

void AdjacencyLists::set_peer(NodeId from, size_t pos, NodeId to) {
  AdjList* l = find(from, AdjDir::Out);
  // Requires: the entry exists.
  assert(l && pos < l->size_);
  l->data_[pos].peer = to;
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
  const uint32_t* found = ordinals_.find(node);
  if (!found) return;
  const uint32_t ord = *found;
  // The out list leaves first, so that a loop's entry in the node's own in
  // list goes with it, as it would from any other peer.
  if (slots_[ord].out.exists_) {
    AdjList out = slots_[ord].out;
    slots_[ord].out.exists_ = false;
    drop_from_peers(node, out, AdjDir::In);
    drop(out);
    slots_[ord].out = AdjList();
  }
  if (slots_[ord].in.exists_) {
    AdjList in = slots_[ord].in;
    slots_[ord].in.exists_ = false;
    drop_from_peers(node, in, AdjDir::Out);
    drop(in);
    slots_[ord].in = AdjList();
  }
  release_if_unused(node, ord);
}

void AdjacencyLists::append_all(const AdjacencyLists& other) {
  for (AdjDir dir : {AdjDir::Out, AdjDir::In}) {
    other.for_each(dir, [&](NodeId node, const AdjList& entries) {
      AdjList& l = side(slots_[ordinal(node)], dir);
      l.exists_ = true;
      if (l.size_ + entries.size() > l.capacity()) grow(l, l.size_ + entries.size());
      if (!entries.empty())
        std::memcpy(static_cast<void*>(l.data_ + l.size_), entries.data(), entries.size() * sizeof(AdjEntry));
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
  constexpr uint64_t kOrdinalSlot = sizeof(NodeId) + sizeof(uint32_t) + 1;
  return ordinals_.capacity() * kOrdinalSlot + slots_.capacity() * sizeof(NodeSlot) + blocks_.bytes();
}

}  // namespace quendal
