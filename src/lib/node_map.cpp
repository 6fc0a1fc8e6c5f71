// Node map internals: linear probing over record indexes, with
// backward-shift deletion, and swap-with-last removal from the dense
// record array.
#include "lib/node_map.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/id_map.h"
#include "common/hash.h"

namespace quendal {

std::string_view SlugArena::store(std::string_view bytes) {
  // An empty slug yields a null view and takes no chunk, so memcpy never sees a null next_.
  if (bytes.empty()) return {};
  if (bytes.size() > left_) {
    // A slug longer than kChunkSize gets a chunk of exactly its own size. Whatever was left in the
    // previous chunk is abandoned, as next_ moves on.
    size_t size = std::max(kChunkSize, bytes.size());
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    allocated_ += size;
    next_ = chunks_.back().get();
    left_ = size;
  }
  std::memcpy(next_, bytes.data(), bytes.size());
  std::string_view out(next_, bytes.size());
  next_ += bytes.size();
  left_ -= bytes.size();
  return out;
}

NodeMap::NodeMap() : seed_(id_map_seed()) {}

size_t NodeMap::home(NodeId id) const {
  return static_cast<size_t>(((id ^ seed_) * 0x9E3779B97F4A7C15ull) >> shift_);
}

size_t NodeMap::slot_of(NodeId id) const {
  // With no records the table may be unallocated and shift_ still 64, which home() must not shift
  // by.
  if (records_.empty()) return SIZE_MAX;
  for (size_t i = home(id);; i = (i + 1) & mask_) {
    uint32_t r = table_[i];
    // The probe ends because insert keeps at least a quarter of the slots free.
    if (r == kEmpty) return SIZE_MAX;
    if (records_[r].id == id) return i;
  }
}

const NodeData* NodeMap::find(NodeId id) const {
  size_t slot = slot_of(id);
  return slot == SIZE_MAX ? nullptr : &records_[table_[slot]];
}

NodeData* NodeMap::find(NodeId id) {
  size_t slot = slot_of(id);
  return slot == SIZE_MAX ? nullptr : &records_[table_[slot]];
}

const NodeData* NodeMap::find_slug(std::string_view slug) const {
  const NodeData* n = find(seahash(slug));
  return n && n->slug() == slug ? n : nullptr;
}

void NodeMap::grow() { rehash(table_.empty() ? 64 : table_.size() * 2); }

void NodeMap::rehash(size_t cap) {
  // Swapping in a new vector also frees the old storage, which shrinking relies on.
  std::vector<uint32_t>(cap, kEmpty).swap(table_);
  mask_ = cap - 1;
  shift_ = 64;
  // home() keeps the top log2(cap) bits: cap 64 halves six times, giving a shift of 58.
  for (size_t c = cap; c > 1; c >>= 1) --shift_;
  for (uint32_t r = 0; r < records_.size(); ++r) {
    size_t i = home(records_[r].id);
    while (table_[i] != kEmpty) i = (i + 1) & mask_;
    table_[i] = r;
  }
}

NodeData& NodeMap::insert(NodeId id, std::string_view slug) {
  // The table is kept at most three quarters full.
  if ((records_.size() + 1) * 4 > table_.size() * 3) grow();
  std::string_view stored = slugs_.store(slug);
  uint32_t r = static_cast<uint32_t>(records_.size());
  records_.push_back(NodeData{id, stored.data(), static_cast<uint32_t>(stored.size()),
                              kNoCollection, 0, 0, 0});
  size_t i = home(id);
  while (table_[i] != kEmpty) i = (i + 1) & mask_;
  table_[i] = r;
  return records_.back();
}

void NodeMap::erase_slot(size_t i) {
  size_t j = i;
  for (;;) {
    j = (j + 1) & mask_;
    if (table_[j] == kEmpty) break;
    size_t h = home(records_[table_[j]].id);
    // An entry may fill hole i unless its home lies cyclically in (i, j]. With i = 3 and j = 5,
    // home 2 moves but home 4 stays; wrapped, with i = 62 and j = 1, home 60 moves but 63 and 0
    // stay.
    bool movable = (i <= j) ? (h <= i || h > j) : (h <= i && h > j);
    if (movable) {
      table_[i] = table_[j];
      i = j;
    }
  }
  table_[i] = kEmpty;
}

bool NodeMap::take(NodeId id, NodeData& out) {
  size_t slot = slot_of(id);
  if (slot == SIZE_MAX) return false;
  uint32_t r = table_[slot];
  out = records_[r];
  // Must precede the record move: erase_slot reads ids through the table, and the slot_of below
  // must find the last record by its old index.
  erase_slot(slot);
  uint32_t last = static_cast<uint32_t>(records_.size() - 1);
  if (r != last) {
    // The last record moves into the hole; its slot is repointed.
    records_[r] = records_[last];
    table_[slot_of(records_[r].id)] = r;
  }
  records_.pop_back();
  return true;
}

size_t NodeMap::table_bytes() const {
  return records_.capacity() * sizeof(NodeData) + table_.capacity() * sizeof(uint32_t);
}

void NodeMap::shrink_to_fit() {
  records_.shrink_to_fit();
  if (records_.empty()) {
    std::vector<uint32_t>().swap(table_);
    mask_ = 0;
    shift_ = 64;
    return;
  }
  // Same load limit as insert: 48 records fit 64 slots, 49 need 128.
  size_t cap = 64;
  while (records_.size() * 4 > cap * 3) cap *= 2;
  if (cap < table_.size()) rehash(cap);
}

}  // namespace quendal
