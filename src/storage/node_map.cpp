// Node map internals: linear probing over record indexes, with
// backward-shift deletion, and swap-with-last removal from the dense
// record array.
#include "storage/node_map.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/id_map.h"
#include "common/hash.h"

namespace quendal {

std::string_view SlugArena::store(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (bytes.size() > left_) {
    size_t size = chunks_.empty() ? kFirstChunk : std::min(chunks_.back().size() * 2, kLastChunk);
    size = std::max(size, bytes.size());
    chunks_.emplace_back(size, BlockUse::Appended);
    allocated_ += size;
    next_ = chunks_.back().data();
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
  if (count_ == 0) return SIZE_MAX;
  const uint64_t tag = id & ~uint64_t{0xFFFFFFFF};
  for (size_t i = home(id);; i = (i + 1) & mask_) {
    uint64_t slot = table_[i];
    uint32_t r = record_of(slot);
    if (r == kEmpty) return SIZE_MAX;
    if ((slot & ~uint64_t{0xFFFFFFFF}) == tag && at(r).id == id) return i;
  }
}

const NodeData* NodeMap::find(NodeId id) const {
  size_t slot = slot_of(id);
  return slot == SIZE_MAX ? nullptr : &at(record_of(table_[slot]));
}

NodeData* NodeMap::find(NodeId id) {
  size_t slot = slot_of(id);
  return slot == SIZE_MAX ? nullptr : &at(record_of(table_[slot]));
}

void NodeMap::prefetch_record(NodeId id) const {
  if (table_.empty()) return;
  uint64_t slot = table_[home(id)];
  uint32_t r = record_of(slot);
  if (r != kEmpty && (slot & ~uint64_t{0xFFFFFFFF}) == (id & ~uint64_t{0xFFFFFFFF}))
    __builtin_prefetch(&at(r));
}

const NodeData* NodeMap::find_slug(std::string_view slug) const {
  const NodeData* n = find(seahash(slug));
  return n && n->slug() == slug ? n : nullptr;
}

void NodeMap::grow() { rehash(table_.empty() ? 64 : table_.size() * 2); }

void NodeMap::rehash(size_t cap) {
  // A new vector rather than assign, so that a smaller table also gives
  // back the larger one's memory.
  std::vector<uint64_t, LargeAllocator<uint64_t>>(cap, kEmptySlot).swap(table_);
  mask_ = cap - 1;
  shift_ = 64;
  for (size_t c = cap; c > 1; c >>= 1) --shift_;
  for (uint32_t r = 0; r < count_; ++r) {
    size_t i = home(at(r).id);
    while (record_of(table_[i]) != kEmpty) i = (i + 1) & mask_;
    table_[i] = make_slot(at(r).id, r);
  }
}

void NodeMap::reserve(size_t count) {
  size_t cap = table_.empty() ? 64 : table_.size();
  while (count * 4 > cap * 3) cap *= 2;
  if (cap > table_.size()) rehash(cap);
}

NodeData& NodeMap::insert(NodeId id, std::string_view slug) {
  // The table is kept at most three quarters full.
  if ((count_ + 1) * 4 > table_.size() * 3) grow();
  reserve_one();
  std::string_view stored = slugs_.store(slug);
  uint32_t r = static_cast<uint32_t>(count_++);
  NodeData& record = at(r);
  record = NodeData{id, stored.data(), static_cast<uint32_t>(stored.size()), kNoCollection, 0, 0, 0, 0};
  size_t i = home(id);
  while (record_of(table_[i]) != kEmpty) i = (i + 1) & mask_;
  table_[i] = make_slot(id, r);
  return record;
}

void NodeMap::erase_slot(size_t i) {
  size_t j = i;
  for (;;) {
    j = (j + 1) & mask_;
    if (record_of(table_[j]) == kEmpty) break;
    size_t h = home(at(record_of(table_[j])).id);
    bool movable = (i <= j) ? (h <= i || h > j) : (h <= i && h > j);
    if (movable) {
      table_[i] = table_[j];
      i = j;
    }
  }
  table_[i] = kEmptySlot;
}

bool NodeMap::take(NodeId id, NodeData& out) {
  size_t slot = slot_of(id);
  if (slot == SIZE_MAX) return false;
  uint32_t r = record_of(table_[slot]);
  out = at(r);
  erase_slot(slot);
  uint32_t last = static_cast<uint32_t>(count_ - 1);
  if (r != last) {
    // The last record moves into the hole; its slot is repointed.
    at(r) = at(last);
    table_[slot_of(at(r).id)] = make_slot(at(r).id, r);
  }
  --count_;
  // A full segment is given back once the one before it is empty too, so
  // that a map hovering at a segment boundary does not map and unmap.
  if (segments_.size() > 2 && count_ <= (segments_.size() - 2) * kSegmentSize) {
    segments_.pop_back();
    capacity_ -= kSegmentSize;
  }
  return true;
}

void NodeMap::reserve_one() {
  if (count_ < capacity_) return;
  if (capacity_ < kSegmentSize) {
    size_t grown = std::min(std::max<size_t>(capacity_ * 2, 64), kSegmentSize);
    LargeBlock block(grown * sizeof(NodeData));
    if (count_ > 0) std::memcpy(block.data(), segments_[0].data(), count_ * sizeof(NodeData));
    if (segments_.empty()) segments_.push_back(std::move(block));
    else segments_[0] = std::move(block);
    capacity_ = grown;
    return;
  }
  segments_.emplace_back(kSegmentSize * sizeof(NodeData));
  capacity_ += kSegmentSize;
}

size_t NodeMap::table_bytes() const {
  return capacity_ * sizeof(NodeData) + table_.capacity() * sizeof(uint64_t);
}

void NodeMap::shrink_to_fit() {
  if (count_ == 0) {
    segments_.clear();
    capacity_ = 0;
    decltype(table_)().swap(table_);
    mask_ = 0;
    shift_ = 64;
    return;
  }
  // Records: full segments past the last one in use go; a map within its
  // first segment moves into a block of exactly its size.
  size_t needed = (count_ + kSegmentSize - 1) / kSegmentSize;
  while (segments_.size() > needed) {
    segments_.pop_back();
    capacity_ -= kSegmentSize;
  }
  if (segments_.size() == 1 && count_ < capacity_) {
    LargeBlock block(count_ * sizeof(NodeData));
    std::memcpy(block.data(), segments_[0].data(), count_ * sizeof(NodeData));
    segments_[0] = std::move(block);
    capacity_ = count_;
  }
  size_t cap = 64;
  while (count_ * 4 > cap * 3) cap *= 2;
  if (cap < table_.size()) rehash(cap);
}

}  // namespace quendal
