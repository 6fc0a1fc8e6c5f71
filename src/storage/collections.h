// Collections: for each collection hash, its recorded name and its member
// list in the order of each node's latest put into it. Every collection
// ever joined gets a small index; node records hold that index instead of
// the name, so a name is stored once however many nodes share it.
//
// A node leaving a list is not cut out of it (that would be a scan and a
// shift of everything after it): its slot is marked dead through a bitmap,
// and the list is rewritten without dead slots once they outnumber the
// live ones. Node records know their slot (NodeData::member_pos), so a
// replace finds its old position without a scan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/id_map.h"
#include "storage/node_map.h"

namespace quendal {

struct Collection {
  uint64_t hash = 0;
  // The name of the collection's first member. It stays readable after the
  // collection empties, but counts as recorded only while `named` is set.
  std::string name;
  bool named = false;
  std::vector<NodeId> members;  // join order, dead slots included
  std::vector<uint64_t> dead;   // one bit per slot of `members`
  size_t live = 0;
  // The members whose slug is not the collection's name, "/", and their
  // `_key` (a `_key` set by hand, or a node filed under another prefix).
  // While there is none, `WHERE _key = K` is the node at slug name/K.
  std::unordered_set<NodeId> odd_keys;
  // Set when the members were loaded without reading their `_key` (the
  // remote open, which fetches no payload to load the topology): the
  // lookup then filters the members on `_key`, as with odd keys.
  bool keys_unchecked = false;

  // Whether `WHERE _key = K` is exactly the node at slug name/K.
  bool key_lookup_exact() const { return odd_keys.empty() && !keys_unchecked; }

  bool is_dead(size_t pos) const { return (dead[pos >> 6] >> (pos & 63)) & 1; }

  // Calls f(id) for each live member in order.
  template <typename F>
  void for_each_member(F&& f) const {
    for (size_t i = 0; i < members.size(); ++i)
      if (!is_dead(i)) f(members[i]);
  }
  std::vector<NodeId> live_members() const;
};

// Where a member's payload lies, as its node record says.
struct MemberSpot {
  uint64_t offset = 0;
  uint32_t length = 0;
  bool distinct_names = false;  // NodeData::distinct_names
};

class CollectionTable {
 public:
  CollectionTable();

  // The index of the collection with this hash, or kNoCollection.
  uint32_t find(uint64_t hash) const;
  // The index of the collection with this hash, created when missing; the
  // name is recorded when none is.
  uint32_t intern(uint64_t hash, std::string_view name);

  const Collection& at(uint32_t index) const { return entries_[index]; }
  Collection& at(uint32_t index) { return entries_[index]; }
  // Indexes run from 1 to count() - 1; 0 is kNoCollection.
  uint32_t count() const { return static_cast<uint32_t>(entries_.size()); }

  // Appends id to the collection's list; returns its slot.
  uint32_t join(uint32_t index, NodeId id);
  // Marks the slot dead. Returns true when the list should now be
  // rewritten (see compact).
  bool leave(uint32_t index, uint32_t pos);
  // Rewrites the list without its dead slots, telling nodes their new
  // slots through the node map.
  void compact(uint32_t index, NodeMap& nodes);

  // Files the collection at `index` under a new hash and name (RENAME
  // TABLE): every member follows, since node records hold the index. An
  // entry already under the new hash must be empty; it is left behind,
  // unnamed and reachable by no hash.
  // Requires: no live member under new_hash.
  void rekey(uint32_t index, uint64_t new_hash, std::string_view new_name);

  // The payload spots of the collection's live members in member order,
  // from one pass over the node records in record order instead of a
  // lookup per member id: each record of the collection names its slot.
  // The pass reads every record, so it pays when the collection holds a
  // good share of the nodes. None when the records and the list disagree
  // (a record whose slot is dead or holds another id, or a live slot that
  // no record names).
  std::optional<std::vector<MemberSpot>> member_spots(uint32_t index, const NodeMap& nodes) const;

  // Releases the spare capacity of the table and of every list (the dead
  // slots stay: compact drops them).
  void shrink_to_fit();
  // Bytes of the table and the member lists, by capacity.
  size_t memory_bytes() const;
  // Bytes of the recorded names, by capacity.
  size_t name_bytes() const;

 private:
  std::vector<Collection> entries_;
  IdMap<uint32_t> by_hash_;
};

}  // namespace quendal
