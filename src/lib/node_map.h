// The node map: one NodeData record per stored node, keyed by NodeId (the
// SeaHash of the node's slug). It is the largest structure of a database
// after the payloads, so its layout is chosen for size: the records sit in
// one dense array, a probe table of 32-bit record indexes finds them by id,
// and slugs live in an append-only arena that the records point into.
// Because an id is the hash of its slug, a lookup by slug is a lookup by id
// followed by a comparison of the slug, and no second map is kept.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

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
  uint64_t payload_offset;
  uint32_t payload_len;
  // Position of the node in its collection's member list (meaningless
  // without a collection).
  uint32_t member_pos;

  std::string_view slug() const { return {slug_data, slug_len}; }
};

// Append-only storage of slug bytes in chunks that never move.
class SlugArena {
 public:
  std::string_view store(std::string_view bytes);
  size_t allocated() const { return allocated_; }

 private:
  static constexpr size_t kChunkSize = size_t{1} << 18;
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* next_ = nullptr;
  size_t left_ = 0;
  size_t allocated_ = 0;
};

class NodeMap {
 public:
  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }

  // Pointers stay valid until the next insert or take.
  const NodeData* find(NodeId id) const;
  NodeData* find(NodeId id);
  // The record of `slug` (its id's record, when that holds this slug).
  const NodeData* find_slug(std::string_view slug) const;

  // Adds a record for id, which must not be present, with the slug copied
  // into the arena and every other field zero.
  NodeData& insert(NodeId id, std::string_view slug);
  // Takes id's record out; false when there is none. The slug bytes stay
  // in the arena, so out.slug() remains readable.
  bool take(NodeId id, NodeData& out);

  // Every record, in no particular order.
  std::span<const NodeData> records() const { return records_; }
  std::span<NodeData> records() { return records_; }

  // Bytes held by the map (records, probe table and slugs).
  size_t memory_bytes() const { return table_bytes() + slug_bytes(); }
  // Bytes of the record array and the probe table, by capacity.
  size_t table_bytes() const;
  // Bytes of the slug arena.
  size_t slug_bytes() const { return slugs_.allocated(); }

  // Shrinks the record array to its length and the probe table to the
  // smallest size that holds the records. Slug bytes stay where they are.
  void shrink_to_fit();

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;

  size_t home(NodeId id) const;
  // The probe-table slot holding id, or npos.
  size_t slot_of(NodeId id) const;
  void grow();
  // Rebuilds the probe table with `cap` slots (a power of two).
  void rehash(size_t cap);
  void erase_slot(size_t slot);

  std::vector<NodeData> records_;
  std::vector<uint32_t> table_;  // record indexes; kEmpty marks a free slot
  size_t mask_ = 0;
  int shift_ = 64;
  uint64_t seed_;
  SlugArena slugs_;

 public:
  NodeMap();
};

}  // namespace quendal
