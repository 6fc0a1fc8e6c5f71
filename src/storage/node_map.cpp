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
namespace {

// Record segments are filled front to back as nodes arrive, and the first
// touch of a fresh huge page can stall a load (large_alloc.h), so they
// keep ordinary pages; the probe table, read at random, asks for huge ones.
constexpr BlockUse kRecordPages = BlockUse::Appended;

}  // namespace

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

size_t NodeMap::slot_of(NodeId id) const {
  if (count_ == 0) return SIZE_MAX;
  const uint64_t tag = tag_of(id);
  for (size_t i = home(id);; i = next_slot(i)) {
    uint64_t slot = table_[i];
    uint32_t r = record_of(slot);
    if (r == kEmpty) return SIZE_MAX;
    if (tag_of(slot) == tag && at(r).id == id) return i;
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
  // The first slot of the chain with id's tag; a few steps cover nearly
  // every chain of a table at most three quarters full.
  constexpr int kSteps = 8;
  size_t i = home(id);
  for (int step = 0; step < kSteps; ++step, i = next_slot(i)) {
    const uint64_t slot = table_[i];
    const uint32_t r = record_of(slot);
    if (r == kEmpty) return;
    if (tag_of(slot) == tag_of(id)) {
      __builtin_prefetch(&at(r));
      return;
    }
  }
}

const NodeData* NodeMap::find_slug(std::string_view slug) const {
  const NodeData* n = find(seahash(slug));
  return n && n->slug() == slug ? n : nullptr;
}

size_t NodeMap::slots_for(size_t count) {
  size_t cap = 64;
  while (count * 4 > cap * 3) cap *= 2;
  return cap;
}

void NodeMap::grow() { rehash(table_.empty() ? 64 : table_.size() * 2); }

void NodeMap::rehash(size_t cap) {
  // A new vector rather than assign, so that a smaller table also gives
  // back the larger one's memory. The old slots are placed again as they
  // are: a home needs only the tag a slot holds.
  std::vector<uint64_t, LargeAllocator<uint64_t>> old(cap, kEmptySlot);
  old.swap(table_);
  mask_ = cap - 1;
  shift_ = 64;
  for (size_t c = cap; c > 1; c >>= 1) --shift_;
  for (uint64_t slot : old) {
    if (record_of(slot) == kEmpty) continue;
    size_t i = home(slot);
    while (record_of(table_[i]) != kEmpty) i = next_slot(i);
    table_[i] = slot;
  }
}

void NodeMap::reserve(size_t count) {
  if (slots_for(count) > table_.size()) rehash(slots_for(count));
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
  while (record_of(table_[i]) != kEmpty) i = next_slot(i);
  table_[i] = make_slot(id, r);
  return record;
}

void NodeMap::erase_slot(size_t i) {
  size_t j = i;
  for (;;) {
    j = next_slot(j);
    if (record_of(table_[j]) == kEmpty) break;
    size_t h = home(table_[j]);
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
    LargeBlock block(grown * sizeof(NodeData), kRecordPages);
    if (count_ > 0) std::memcpy(block.data(), segments_[0].data(), count_ * sizeof(NodeData));
    if (segments_.empty()) segments_.push_back(std::move(block));
    else segments_[0] = std::move(block);
    capacity_ = grown;
    return;
  }
  segments_.emplace_back(kSegmentSize * sizeof(NodeData), kRecordPages);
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
    LargeBlock block(count_ * sizeof(NodeData), kRecordPages);
    std::memcpy(block.data(), segments_[0].data(), count_ * sizeof(NodeData));
    segments_[0] = std::move(block);
    capacity_ = count_;
  }
  if (slots_for(count_) < table_.size()) rehash(slots_for(count_));
}

}  // namespace quendal
