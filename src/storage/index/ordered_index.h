// The in-memory ordered index of one (collection, field) pair: an ordered
// map from IndexKey to the list of ids of the collection's members whose
// field has that key, each list in the order its ids were added.
//
// The layout is chosen for size and for cheap upkeep, since an index may
// hold every member of a large collection:
//   - Entries (a 16-byte key and a 16-byte id list) sit sorted in leaves
//     of fixed capacity, found through one sorted array of the leaves'
//     last keys; a build fills the leaves completely.
//   - A list of one id keeps it inline; a longer list owns a block of ids.
//   - A removed id is not cut out of its list (order must be kept, and a
//     key such as `false` may hold half a collection): its slot is marked
//     dead, and the list is rewritten without dead slots once they
//     outnumber the live ones. A key whose last id goes stays as an empty
//     entry, invisible to every read, so that re-putting a node under an
//     unchanged unique key moves no entry; empty entries are dropped when
//     they outnumber the keys or a full leaf needs room.
//   - To find an id's slot without a scan, the index keeps, for each member
//     slot of its collection (NodeData::member_pos), the id's position in
//     its key's list. The collection's member slots are renumbered when the
//     collection rewrites its member list; the owner calls squeeze_slots
//     with the same dead-slot bitmap just before, so both stay in step.
//   - A paged handle's collection also has members that only its mapped
//     topology holds, which have no member_pos. Each gets a filed slot,
//     kFiledSlot plus its node index in the topology files (found by a
//     binary search, never a scan), kept in a second position table. Filed
//     slots never move: the files do not change, and squeeze_slots leaves
//     them alone.
// Every id in the index is a member of the index's collection whose slot
// (MemberSlots::slot_of) is the one it was filed under.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "storage/index/field_index.h"
#include "storage/index/index_key.h"

namespace quendal {

class NodeMap;

// The mark of a filed slot (see above); below it are member_pos slots.
inline constexpr uint32_t kFiledSlot = 0x80000000u;

// Where the upkeep finds the slot of an id it holds: the node map's
// member_pos, or, for an id a paged topology alone holds, `filed` (none
// on a handle without a topology).
class MemberSlots {
 public:
  explicit MemberSlots(const NodeMap& nodes, std::function<std::optional<uint32_t>(NodeId)> filed = nullptr)
      : nodes_(nodes), filed_(std::move(filed)) {}
  std::optional<uint32_t> slot_of(NodeId id) const;

 private:
  const NodeMap& nodes_;
  std::function<std::optional<uint32_t>(NodeId)> filed_;
};

class OrderedIndex {
 public:
  OrderedIndex();
  ~OrderedIndex();
  OrderedIndex(OrderedIndex&& other) noexcept;
  OrderedIndex& operator=(OrderedIndex&& other) noexcept;
  OrderedIndex(const OrderedIndex&) = delete;
  OrderedIndex& operator=(const OrderedIndex&) = delete;

  // Collects the members of a build in member order, then sorts them into
  // a fresh index with full leaves and exactly sized lists.
  class Builder {
   public:
    Builder();
    ~Builder();
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;
    void add(const IndexKey& key, NodeId id, uint32_t slot);
    OrderedIndex finish() &&;

   private:
    struct Item;
    std::vector<Item> items_;
  };

  size_t key_count() const { return keys_; }
  size_t id_count() const { return ids_; }

  // ---- Upkeep.

  // Appends id (whose member slot is `slot`) to the list of `key`, adding
  // the key when missing. An id already in the index is taken out first.
  void add(const IndexKey& key, NodeId id, uint32_t slot, const MemberSlots& slots);
  // Takes id out of its list; a key whose list empties goes. `key_hint` is
  // the key the id is expected under (from its stored payload); when it is
  // absent or wrong, the id is looked for under every key. False when the
  // slot holds no id of this index.
  bool remove(const std::optional<IndexKey>& key_hint, NodeId id, uint32_t slot,
              const MemberSlots& slots);
  // Whether the member at `slot` is in the index.
  bool holds_slot(uint32_t slot) const;
  // Starts loading what holds_slot and remove will read for `slot`.
  void prefetch_slot(uint32_t slot) const {
    if (slot < positions_.size()) __builtin_prefetch(positions_.data() + slot);
  }
  // Drops the slots marked in `dead` (one bit per member_pos slot), keeping
  // the others in order, as the collection's member list is about to do.
  void squeeze_slots(std::span<const uint64_t> dead);
  // Rewrites every list without dead slots at exact size, packs the leaves
  // and releases spare capacity. Answers do not change.
  void shrink(const MemberSlots& slots);

  // ---- Reads; none touches a payload.

  std::optional<std::vector<NodeId>> lookup(const IndexKey& key) const;
  std::vector<NodeId> range(const IndexBound& lower, const IndexBound& upper) const;
  void visit_key_counts(const IndexBound& lower, const IndexBound& upper, const KeyCountVisit& visit) const;
  std::vector<IndexEntry> scan(bool descending) const;
  void visit_keys(bool descending, const KeyVisit& visit) const;
  // The lowest key with ids above Null, and the highest key with ids; none
  // when there is no such key.
  std::optional<IndexKey> lowest_key_above_null() const;
  std::optional<IndexKey> highest_key() const;

  // Bytes held: leaves, lists, key texts and the slot table.
  size_t memory_bytes() const;

  // The parts of the layout, defined with the code.
  struct StoredKey;
  struct IdBlock;
  struct IdList;
  struct Entry;
  struct Leaf;

 private:
  struct Cursor {
    size_t leaf = 0;
    size_t entry = 0;
  };

  Cursor lower_bound(const StoredKey& key, bool after_equal) const;
  // Calls `visit` with each entry whose key is within the bounds, empty
  // ones included, in ascending order; stops when it returns false.
  template <typename Visit>
  void walk_range(const IndexBound& lower, const IndexBound& upper, Visit&& visit) const;
  Entry* find(const StoredKey& key);
  const Entry* find(const StoredKey& key) const;
  Entry& insert_at(Cursor at, const StoredKey& key);
  // Drops the empty entries of one leaf; true when there were any.
  bool drop_empty_entries(size_t leaf);
  // Rewrites the leaves full, without empty entries; with a node map, also
  // rewrites every list without dead slots at exact size.
  void repack(const MemberSlots* compact_with);
  Cursor locate_slot_position(NodeId id, uint32_t position) const;
  void compact_list(Entry& entry, const MemberSlots& slots);
  // The position table entry of a slot; null beyond the table.
  uint32_t* position_of(uint32_t slot);
  const uint32_t* position_of(uint32_t slot) const;
  // The entry of a slot, the table grown to hold it.
  uint32_t& position_at(uint32_t slot);
  void append_leaf_entry(Entry&& entry);
  void refresh_last(size_t leaf);
  void insert_leaf(size_t at, Leaf* leaf);

  std::vector<Leaf*> leaves_;
  // The last key of each leaf (a view of that entry's key), kept in step
  // with `leaves_` so that finding a leaf reads one contiguous array.
  std::vector<StoredKey> lasts_;
  // Position of each member slot's id in its key's list; kAbsent when the
  // member is not in the index. May be shorter than the member list.
  std::vector<uint32_t> positions_;
  // The same for filed slots, by node index (slot - kFiledSlot).
  std::vector<uint32_t> filed_positions_;
  size_t keys_ = 0;   // keys with ids
  size_t empty_ = 0;  // entries whose last id went, not yet dropped
  size_t ids_ = 0;
};

}  // namespace quendal
