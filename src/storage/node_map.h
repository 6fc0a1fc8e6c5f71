// The node map: one NodeData record per stored node, keyed by NodeId (the
// SeaHash of the node's slug). It is the largest structure of a database
// after the payloads, so its layout is chosen for size: the records sit in
// one dense array and a probe table finds them by id. A slug is not copied
// when the node's stored text holds it verbatim, as the `_id` a put stamps
// near the text's end does for any slug that needs no escape in JSON: the
// record keeps the slug's position in the text of an in-memory store.
// Other slugs (escaped ones, a hand-set `_id`, payloads kept in files) go
// to an append-only arena that records address. Each table slot holds a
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

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/large_alloc.h"
#include "common/prefetch.h"

namespace quendal {

class MemoryPayloads;
struct PayloadLocation;

using NodeId = uint64_t;

// Collection index of a node that belongs to no collection.
inline constexpr uint32_t kNoCollection = 0;

// A node's record: 32 bytes, so that two share a cache line and a million
// nodes cost 32 MB. The slug is not kept here: a record says where to read
// it (NodeMap::slug), in its own stored text or in the map's slug arena.
struct NodeData {
  NodeId id;
  uint64_t payload_offset : 62;
  // Set by a put that read every top-level member name of the payload and
  // found none twice; 0 (not known) otherwise. A member search may stop at
  // the first match only when it is set.
  uint64_t distinct_names : 1;
  // Set when the slug is read from the payload text, at slug_at bytes past
  // its start up to the next '"'; clear when slug_at is a slug arena
  // reference.
  uint64_t slug_in_text : 1;
  uint32_t payload_len;
  // Index into the CollectionTable; kNoCollection when the payload names
  // no collection.
  uint32_t collection;
  // Position of the node in its collection's member list (meaningless
  // without a collection).
  uint32_t member_pos;
  uint32_t slug_at;
};
static_assert(sizeof(NodeData) == 32);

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
  // A record decoded from the files, with its slug (a view that must
  // outlive the reference).
  static NodeRef owned(const NodeData& record, std::string_view slug) {
    NodeRef ref;
    ref.owned_ = record;
    ref.owned_slug_ = slug;
    ref.ptr_ = &ref.owned_;
    return ref;
  }
  NodeRef(const NodeRef& other) { *this = other; }
  NodeRef& operator=(const NodeRef& other) {
    if (other.ptr_ == &other.owned_) {
      owned_ = other.owned_;
      owned_slug_ = other.owned_slug_;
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
  // The slug of a record from the files.
  // Requires: is_owned().
  std::string_view owned_slug() const { return owned_slug_; }

 private:
  const NodeData* ptr_ = nullptr;
  NodeData owned_;  // meaningful only when ptr_ points at it
  std::string_view owned_slug_;
};

// Append-only storage of the slugs that are not read from a payload text,
// each with its length in front, addressed by a 32-bit reference (chunk
// number above, position in the chunk below). Chunks double from 4 KiB up
// to 64 KiB, so that a position fits in 16 bits; a slug too long for a
// chunk of its own size class gets a chunk to itself, at position 0. The
// references reach 65,536 chunks (4 GiB of slugs).
class SlugArena {
 public:
  uint32_t store(std::string_view bytes);
  std::string_view at(uint32_t ref) const;
  size_t allocated() const { return allocated_; }

 private:
  static constexpr size_t kFirstChunk = size_t{4} << 10;
  static constexpr size_t kLastChunk = size_t{64} << 10;
  static constexpr size_t kMaxChunks = size_t{1} << 16;
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t chunk_size_ = 0;  // of the last chunk
  size_t used_ = 0;        // bytes of the last chunk in use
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
  // `texts` is the memory store the payloads lie in, if they lie in one.
  const NodeData* find_slug(std::string_view slug, const MemoryPayloads* texts) const;

  // The slug of a record of this map (or one taken out of it), read where
  // the record says: valid while the map and `texts` live.
  // Requires: `texts` when the record reads its slug from its text.
  std::string_view slug(const NodeData& record, const MemoryPayloads* texts) const;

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
  // Adds a record for id, which must not be present, of a payload stored
  // at `at` as `stored` (its bytes, wherever they were read from); the
  // slug is read from that text when `texts` holds it there (see
  // text_slug_at), else copied into the arena.
  NodeData& insert_placed(NodeId id, std::string_view slug, PayloadLocation at, std::string_view stored,
                          const MemoryPayloads* texts);
  // Points a record at its payload's new place, the same way: the slug is
  // read from the new text when it can be, and otherwise from the arena.
  // Every change of a record's payload goes through here, since a slug
  // read from the text must follow the text.
  void place(NodeData& record, std::string_view slug, PayloadLocation at, std::string_view stored,
             const MemoryPayloads* texts);
  // Where `slug` can be read in `text`: the position of its bytes followed
  // by '"', found among the last few quotes (a put stamps `_id` near the
  // end); none when the slug is empty, holds a '"' or is not there.
  static std::optional<uint32_t> text_slug_at(std::string_view text, std::string_view slug);

  // Takes id's record out; false when there is none. The slug bytes stay
  // where they were (the arena only appends, and the payload store keeps
  // its bytes until the write is over), so slug(out, texts) remains
  // readable.
  bool take(NodeId id, NodeData& out);

  // The sum of the payload lengths the records hold: the live bytes of
  // the payload store, for the decision to reclaim the dead ones.
  uint64_t payload_bytes() const { return payload_bytes_; }
  // Copies every record's payload from `from` to the end of `to`, in
  // record order, and points the record at its copy (through place, so
  // that a slug read from the text follows it).
  // Requires: every record's payload lies in `from`.
  void move_payloads(const MemoryPayloads& from, MemoryPayloads& to);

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
  // Bytes of the slug arena (the slugs not read from payload texts).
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

  // The table's size is a power of two: a home is the top bits of the
  // id's mixed upper half.
  // Requires: a table.
  size_t home(NodeId id) const {
    return static_cast<size_t>(((tag_of(id) ^ seed_) * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  size_t next_slot(size_t i) const { return (i + 1) & mask_; }
  // The probe-table slot holding id, or npos.
  size_t slot_of(NodeId id) const;
  void grow();
  // Rebuilds the probe table with `cap` slots.
  void rehash(size_t cap);
  // The fewest slots, a power of two, that hold `count` records at most
  // three quarters full. (A table growing by half would hold fewer spare
  // slots, but its longer probe runs were measured to cost every put of a
  // new node more than that was worth.)
  static size_t slots_for(size_t count);
  void erase_slot(size_t slot);

  static constexpr size_t kFirstSlots = 64;
  static constexpr size_t kSegmentSize = kHugePageSize / sizeof(NodeData);
  const NodeData& at(size_t r) const {
    return reinterpret_cast<const NodeData*>(segments_[r / kSegmentSize].data())[r % kSegmentSize];
  }
  NodeData& at(size_t r) {
    return reinterpret_cast<NodeData*>(segments_[r / kSegmentSize].data())[r % kSegmentSize];
  }
  // Room for one more record.
  void reserve_one();
  // A new record of id, every other field zero, in the table.
  NodeData& add(NodeId id);
  // text_slug_at, when the slug and its closing quote lie in one chunk of
  // `texts` (so that slug reads them in place).
  static std::optional<uint32_t> text_slug_within(const MemoryPayloads& texts, PayloadLocation at,
                                                  std::string_view stored, std::string_view slug);

  std::vector<LargeBlock> segments_;  // kSegmentSize records each, the first maybe fewer
  size_t count_ = 0;
  size_t capacity_ = 0;
  std::vector<uint64_t, LargeAllocator<uint64_t>> table_;
  size_t mask_ = 0;  // table_.size() - 1
  int shift_ = 64;   // 64 - log2(table_.size())
  uint64_t seed_;
  SlugArena slugs_;
  uint64_t payload_bytes_ = 0;  // see payload_bytes

 public:
  NodeMap();
};

}  // namespace quendal
