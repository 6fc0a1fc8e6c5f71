// Collection table: interning by hash, and the tombstoned member lists.
#include "storage/collections.h"

#include <cassert>

namespace quendal {

// Groups nodes into collections: by_hash_ maps a hash to an index in entries_, and each entry
// holds members in numbered slots with a bitmap of dead ones. join returns the new slot's number,
// which node records carry as member_pos; leave only marks a slot dead, so the other numbers stay
// valid until compact closes the gaps and rewrites member_pos. member_spots checks records and
// slots against each other before it trusts either.
std::vector<NodeId> Collection::live_members() const {
  std::vector<NodeId> out;
  out.reserve(live);
  for_each_member([&](NodeId id) { out.push_back(id); });
  return out;
}

// Fills index 0 with an entry by_hash_ does not know, so the first interned collection gets index
// 1.
CollectionTable::CollectionTable() { entries_.emplace_back(); }

uint32_t CollectionTable::find(uint64_t hash) const {
  const uint32_t* index = by_hash_.find(hash);
  return index ? *index : kNoCollection;
}

uint32_t CollectionTable::intern(uint64_t hash, std::string_view name) {
  auto [index, inserted] = by_hash_.try_emplace(hash);
  if (inserted) {
    *index = static_cast<uint32_t>(entries_.size());
    Collection& c = entries_.emplace_back();
    c.hash = hash;
  }
  Collection& c = entries_[*index];
  // Also true for an entry whose name rekey gave up; otherwise the name passed in is ignored, as
  // the hash alone decides.
  if (!c.named) {
    c.name.assign(name);
    c.named = true;
  }
  return *index;
}

uint32_t CollectionTable::join(uint32_t index, NodeId id) {
  Collection& c = entries_[index];
  size_t pos = c.members.size();
  c.members.push_back(id);
  // One word covers 64 slots: slot 63 still fits word 0, slot 64 adds word 1.
  if ((pos >> 6) >= c.dead.size()) c.dead.push_back(0);
  ++c.live;
  return static_cast<uint32_t>(pos);
}

bool CollectionTable::leave(uint32_t index, uint32_t pos) {
  Collection& c = entries_[index];
  // Slot 70 is bit 6 of word 1. The slot must be live, or `live` would drop twice for one member.
  c.dead[pos >> 6] |= uint64_t{1} << (pos & 63);
  --c.live;
  size_t dead = c.members.size() - c.live;
  // Tells the caller that compacting pays: 64 dead and 64 live is false, 65 and 64 true. The floor
  // of 64 spares small lists.
  return dead >= 64 && dead > c.live;
}

void CollectionTable::compact(uint32_t index, NodeMap& nodes) {
  Collection& c = entries_[index];
  size_t out = 0;
  for (size_t i = 0; i < c.members.size(); ++i) {
    if (c.is_dead(i)) continue;
    NodeId id = c.members[i];
    // `out` never passes `i`, so no unread member is overwritten and the order is kept.
    c.members[out] = id;
    if (NodeData* n = nodes.find(id)) n->member_pos = static_cast<uint32_t>(out);
    ++out;
  }
  c.members.resize(out);
  c.members.shrink_to_fit();
  // Rounds up to whole words: 64 members need 1, 65 need 2.
  c.dead.assign((out + 63) / 64, 0);
}

std::optional<std::vector<MemberSpot>> CollectionTable::member_spots(uint32_t index, const NodeMap& nodes) const {
  const Collection& c = entries_[index];
  // Spots by slot first. Records hold distinct ids, so no two of them
  // pass the check for one slot: as many as there are live slots name
  // every live slot once.
  std::vector<MemberSpot> by_slot(c.members.size());
  size_t named = 0;
  for (const NodeData& n : nodes.records()) {
    if (n.collection != index) continue;
    const uint32_t pos = n.member_pos;
    if (pos >= c.members.size() || c.is_dead(pos) || c.members[pos] != n.id) return std::nullopt;
    by_slot[pos] = MemberSpot{n.payload_offset, n.payload_len, n.distinct_names != 0};
    ++named;
  }
  if (named != c.live) return std::nullopt;
  if (c.live == c.members.size()) return by_slot;
  // The live slots in order, dead ones squeezed out.
  size_t out = 0;
  for (size_t i = 0; i < by_slot.size(); ++i) {
    if (c.is_dead(i)) continue;
    if (out != i) by_slot[out] = by_slot[i];
    ++out;
  }
  by_slot.resize(out);
  return by_slot;
}

void CollectionTable::rekey(uint32_t index, uint64_t new_hash, std::string_view new_name) {
  Collection& c = entries_[index];
  if (const uint32_t* taken = by_hash_.find(new_hash)) {
    assert(*taken == index || entries_[*taken].live == 0);
    // The emptied collection loses its claim to the hash, which is pointed at `index` below.
    if (*taken != index) entries_[*taken].named = false;
  }
  by_hash_.erase(c.hash);
  *by_hash_.try_emplace(new_hash).first = index;
  c.hash = new_hash;
  c.name.assign(new_name);
  // An empty collection takes its name from the next intern instead.
  c.named = c.live > 0;
}

void CollectionTable::shrink_to_fit() {
  entries_.shrink_to_fit();
  by_hash_.shrink_to_fit();
  for (Collection& c : entries_) {
    c.members.shrink_to_fit();
    c.dead.shrink_to_fit();
    c.name.shrink_to_fit();
  }
}

size_t CollectionTable::memory_bytes() const {
  size_t bytes = entries_.capacity() * sizeof(Collection) +
                 by_hash_.capacity() * (sizeof(uint64_t) + sizeof(uint32_t) + 1);
  // Name storage is left out here; name_bytes reports it.
  for (const Collection& c : entries_)
    bytes += c.members.capacity() * sizeof(NodeId) + c.dead.capacity() * sizeof(uint64_t);
  return bytes;
}

size_t CollectionTable::name_bytes() const {
  size_t bytes = 0;
  for (const Collection& c : entries_) bytes += c.name.capacity();
  return bytes;
}

}  // namespace quendal
