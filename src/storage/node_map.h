// The node map: one NodeData record per stored node, keyed by NodeId (the
// SeaHash of the node's slug). It is the largest structure of a database
// after the payloads, so its layout is chosen for size: the records sit in
// one dense array, a probe table finds them by id, and slugs live in an
// append-only arena that the records point into. Each table slot holds a
// record index and the upper half of the record's id, so that a probe
// passing over other nodes' slots does not touch their records. The dense
// array is kept in segments of one huge page each, so that growing it past
// the first segment never copies the records already there; the first
// segment grows by doubling, so a small map stays small.
// A slot's home is computed from the upper half of the id alone, so the
// table can be rebuilt, and a slot moved back on deletion, from the slots
// themselves without touching a record.
// Because an id is the hash of its slug, a lookup by slug is a lookup by id
// followed by a comparison of the slug, and no second map is kept.
#pragma once

#include <cstdint>
#include <memory>
#include <cstddef>
#include <string_view>
#include <vector>

#include "common/large_alloc.h"
#include "common/prefetch.h"

namespace quendal {

using NodeId = uint64_t;

// Collection index of a node that belongs to no collection.
inline constexpr uint32_t kNoCollection = 0;

struct NodeData {
  NodeId id;
  const char* slug_data;  // in the map's slug arena; stable for the map's life
  uint32_t slug_len;
  // Index into the CollectionTable; kNoCollection when the payload names
  // no collection.
  uint32_t collection;
  uint64_t payload_offset : 63;
  // Set by a put that read every top-level member name of the payload and
  // found none twice; 0 (not known) otherwise. A member search may stop at
  // the first match only when it is set.
  uint64_t distinct_names : 1;
  uint32_t payload_len;
  // Position of the node in its collection's member list (meaningless
  // without a collection).
  uint32_t member_pos;

  std::string_view slug() const { return {slug_data, slug_len}; }
};

// The result of a node lookup: the record in the node map (borrowed), a
// record decoded from a paged handle's topology files (owned, its slug a
// view into the mapped file), or nothing. It reads like the pointer the
// node map hands out, so that a lookup costs the in-memory case nothing
// more than a pointer, and a decoded record needs no cache to live in.
class NodeRef {
 public:
  NodeRef() = default;
  // Borrows a node map record (null gives nothing).
  NodeRef(const NodeData* borrowed) : ptr_(borrowed) {}  // NOLINT: reads as the pointer it wraps
  static NodeRef owned(const NodeData& record) {
    NodeRef ref;
    ref.owned_ = record;
    ref.ptr_ = &ref.owned_;
    return ref;
  }
  NodeRef(const NodeRef& other) { *this = other; }
  NodeRef& operator=(const NodeRef& other) {
    if (other.ptr_ == &other.owned_) {
      owned_ = other.owned_;
      ptr_ = &owned_;
    } else {
      ptr_ = other.ptr_;
    }
    return *this;
  }

  const NodeData* get() const { return ptr_; }
  const NodeData* operator->() const { return ptr_; }
  const NodeData& operator*() const { return *ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  bool operator==(std::nullptr_t) const { return ptr_ == nullptr; }
  // Whether the record came from the topology files.
  bool is_owned() const { return ptr_ == &owned_; }

 private:
  const NodeData* ptr_ = nullptr;
  NodeData owned_;  // meaningful only when ptr_ points at it
};

// Append-only storage of slug bytes in chunks that never move; chunks
// double from 4 KiB up to 2 MiB.
class SlugArena {
 public:
  std::string_view store(std::string_view bytes);
  size_t allocated() const { return allocated_; }

 private:
  static constexpr size_t kFirstChunk = size_t{4} << 10;
  static constexpr size_t kLastChunk = size_t{2} << 20;
  std::vector<LargeBlock> chunks_;
  char* next_ = nullptr;
  size_t left_ = 0;
  size_t allocated_ = 0;
};

class NodeMap {
 public:
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // Pointers stay valid until the next insert or take.
  const NodeData* find(NodeId id) const;
  NodeData* find(NodeId id);
  // The record of `slug` (its id's record, when that holds this slug).
  const NodeData* find_slug(std::string_view slug) const;

  // Cache warming for a lookup of id a little later: the first touches
  // the id's probe-table slot, the second (once that slot is cached) the
  // record it names. Neither changes anything.
  void prefetch_slot(NodeId id) const {
    if (!table_.empty()) prefetch_read(table_.data() + home(id));
  }
  void prefetch_record(NodeId id) const;

  // Sizes the probe table for `count` records in all, so that inserts up
  // to that count do not rehash it.
  void reserve(size_t count);

  // Adds a record for id, which must not be present, with the slug copied
  // into the arena and every other field zero.
  NodeData& insert(NodeId id, std::string_view slug);
  // Takes id's record out; false when there is none. The slug bytes stay
  // in the arena, so out.slug() remains readable.
  bool take(NodeId id, NodeData& out);

  // Every record, in no particular order.
  class Records {
   public:
    class iterator {
     public:
      using value_type = NodeData;
      using difference_type = std::ptrdiff_t;
      iterator(const NodeMap* map, size_t i) : map_(map), i_(i) {}
      const NodeData& operator*() const { return map_->at(i_); }
      const NodeData* operator->() const { return &map_->at(i_); }
      iterator& operator++() {
        ++i_;
        return *this;
      }
      bool operator==(const iterator& other) const { return i_ == other.i_; }

     private:
      const NodeMap* map_;
      size_t i_;
    };
    explicit Records(const NodeMap* map) : map_(map) {}
    iterator begin() const { return {map_, 0}; }
    iterator end() const { return {map_, map_->size()}; }

   private:
    const NodeMap* map_;
  };
  Records records() const { return Records(this); }

  // Bytes held by the map (records, probe table and slugs).
  size_t memory_bytes() const { return table_bytes() + slug_bytes(); }
  // Bytes of the record array and the probe table, by capacity.
  size_t table_bytes() const;
  // Bytes of the slug arena.
  size_t slug_bytes() const { return slugs_.allocated(); }

  // Shrinks the record array and the probe table to the smallest sizes
  // that hold the records. Slug bytes stay where they are.
  void shrink_to_fit();

 private:
  // A slot: record index in the low half, the id's upper half above it.
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  static constexpr uint64_t kEmptySlot = kEmpty;
  static uint64_t make_slot(NodeId id, uint32_t record) { return tag_of(id) | record; }
  static uint32_t record_of(uint64_t slot) { return static_cast<uint32_t>(slot); }
  // The upper half of an id, or of the id a slot holds.
  static uint64_t tag_of(uint64_t id_or_slot) { return id_or_slot & ~uint64_t{0xFFFFFFFF}; }

  // Requires: a table.
  size_t home(NodeId id) const {
    return static_cast<size_t>(((tag_of(id) ^ seed_) * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  size_t next_slot(size_t i) const { return (i + 1) & mask_; }
  // The probe-table slot holding id, or npos.
  size_t slot_of(NodeId id) const;
  void grow();
  // Rebuilds the probe table with `cap` slots (a power of two).
  void rehash(size_t cap);
  // The fewest slots (a power of two) that hold `count` records at most
  // three quarters full.
  static size_t slots_for(size_t count);
  void erase_slot(size_t slot);

  static constexpr size_t kSegmentSize = kHugePageSize / sizeof(NodeData);
  const NodeData& at(size_t r) const {
    return reinterpret_cast<const NodeData*>(segments_[r / kSegmentSize].data())[r % kSegmentSize];
  }
  NodeData& at(size_t r) {
    return reinterpret_cast<NodeData*>(segments_[r / kSegmentSize].data())[r % kSegmentSize];
  }
  // Room for one more record.
  void reserve_one();

  std::vector<LargeBlock> segments_;  // kSegmentSize records each, the first maybe fewer
  size_t count_ = 0;
  size_t capacity_ = 0;
  std::vector<uint64_t, LargeAllocator<uint64_t>> table_;
  size_t mask_ = 0;
  int shift_ = 64;
  uint64_t seed_;
  SlugArena slugs_;

 public:
  NodeMap();
};

}  // namespace quendal
