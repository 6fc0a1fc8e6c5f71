// The in-memory edges of a database. An edge from a to b of type t is held
// twice: as an AdjEntry {b, t, m} in the out list of a and as {a, t, m} in
// the in list of b (see adjacency.h for their layout), so both the edges
// leaving and those entering a node are one lookup away. Its attributes are addressed by its meta id m: the JSON bag
// bags[m] and, for each numeric or boolean attribute, one cell of a dense
// column of doubles per (edge type, attribute name). Edges need not join
// stored nodes, and parallel edges of one (source, target, type) are kept.
//
// The store neither logs nor runs hooks; the writes of the Database do
// that around it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/id_map.h"
#include "common/json_value.h"
#include "storage/adjacency.h"

namespace quendal {

// Meta id of an edge made without attributes.
inline constexpr uint32_t NO_META = 0xFFFFFFFFu;
// Set on the meta id of an edge served from the paged topology files.
inline constexpr uint32_t PAGED_META_BIT = 0x80000000u;
// In-memory meta ids stay below the paged bit.
inline constexpr uint64_t kMetaIdLimit = 0x7FFFFFFFull;

// True for a meta id that addresses in-memory attributes.
inline bool is_memory_meta(uint32_t meta_id) { return (meta_id & PAGED_META_BIT) == 0; }

struct FastLaneColumn {
  // One cell per meta id; a quiet NaN is a cell without a value. A column
  // may be shorter than the bags; rows past its end have no value.
  std::vector<double> cells;
  // Fixed by the first value written into the column.
  bool is_bool = false;
};

// One numeric or boolean attribute handed to set_fast_lane.
struct FastLaneItem {
  std::string name;
  bool is_bool = false;
  bool bool_value = false;
  double number = 0.0;
};

// An attribute object divided between the fast lane (numbers and booleans)
// and the bag (everything else, integers of 2^53 or more in magnitude
// included; null when nothing is left).
struct AttributeSplit {
  std::vector<FastLaneItem> items;
  json::Object rest;
  json::Value bag() const;
};
AttributeSplit split_attributes(const json::Object& object);

// The value of a fast-lane cell: a boolean in a boolean column, an integer
// when the cell is integral, below 2^53 in magnitude and not -0.0,
// otherwise the float; none for an empty (NaN) or infinite cell or a row
// past the end.
std::optional<json::Value> fast_lane_value(const FastLaneColumn& column, uint32_t row);

// (source, type hash, SeaHash of the `_key` text): within one source and
// type, a `_key` names at most one edge.
struct EdgeIdentityKey {
  NodeId from;
  uint64_t type_hash;
  uint64_t key_hash;
};

// The identity map, grouped by (source, type) so that the identities of one
// pair are found without scanning the others.
class EdgeIdentities {
 public:
  std::optional<uint32_t> find(const EdgeIdentityKey& key) const;
  void set(const EdgeIdentityKey& key, uint32_t meta_id);
  void erase(const EdgeIdentityKey& key);
  // Removes the identities of (from, type) whose meta id satisfies pred.
  template <typename Pred>
  void erase_if(NodeId from, uint64_t type_hash, Pred pred) {
    auto it = pairs_.find({from, type_hash});
    if (it == pairs_.end()) return;
    std::erase_if(it->second, [&](const auto& kv) { return pred(kv.second); });
    if (it->second.empty()) pairs_.erase(it);
  }
  size_t size() const;

 private:
  struct PairHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& p) const {
      return std::hash<uint64_t>()(p.first * 0x9E3779B97F4A7C15ull ^ p.second);
    }
  };
  std::unordered_map<std::pair<uint64_t, uint64_t>, std::unordered_map<uint64_t, uint32_t>, PairHash>
      pairs_;
};

// Orders fast-lane keys by type hash, then name, and lets a lookup use a
// name view without building a key string.
struct FastLaneOrder {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    if (a.first != b.first) return a.first < b.first;
    return std::string_view(a.second) < std::string_view(b.second);
  }
};

class EdgeStore {
 public:
  using AdjList = quendal::AdjList;

  // Appends a plain edge (meta id NO_META) to both lists and records the
  // type name.
  void insert_edge(NodeId from, NodeId to, uint64_t type_hash, std::string_view type_name);
  // Appends an edge with meta id m to both lists.
  void insert_entry(NodeId from, NodeId to, uint64_t type_hash, uint32_t meta_id);

  // Removes every edge of (from, to, type), parallel ones included, and the
  // identities that named one of them; the identities of edges of the same
  // source and type to other targets stay. Returns the number removed.
  size_t remove_edge(NodeId from, NodeId to, uint64_t type_hash);

  // Removes the edges of (from, to, type) whose meta id satisfies pred,
  // with their identities. Returns the number removed.
  template <typename Pred>
  size_t remove_edges_if(NodeId from, NodeId to, uint64_t type_hash, Pred pred);

  // Stores each item's value in cell meta_id of its column, creating the
  // column (typed by the item) and padding it with empty cells as needed.
  void set_fast_lane(uint64_t type_hash, uint32_t meta_id, const std::vector<FastLaneItem>& items);
  // Empties cell meta_id of every column of the type.
  void clear_fast_lane_row(uint64_t type_hash, uint32_t meta_id);
  // The column (type, name), or null.
  FastLaneColumn* column(uint64_t type_hash, std::string_view name);
  const FastLaneColumn* column(uint64_t type_hash, std::string_view name) const;

  // One attribute of one in-memory edge: the fast-lane cell when it holds
  // a value, else the member of an object bag, else none.
  std::optional<json::Value> get_attribute(uint64_t type_hash, uint32_t meta_id,
                                           std::string_view name) const;
  // The bag of an in-memory edge (no fast-lane values), or none.
  const json::Value* meta_bag(uint32_t meta_id) const;
  // All attributes of an edge as one object: the members of an object bag
  // overlaid with the edge's fast-lane cells; none when that has no member.
  std::optional<json::Object> attributes(const AdjEntry& entry) const;

  const AdjList* out_list(NodeId node) const { return adjacency.out(node); }
  const AdjList* in_list(NodeId node) const { return adjacency.in(node); }
  // f(node, list) for every out (in) list, in no fixed order.
  template <typename F>
  void for_each_out(F&& f) const { adjacency.for_each(AdjDir::Out, f); }
  template <typename F>
  void for_each_in(F&& f) const { adjacency.for_each(AdjDir::In, f); }
  // Asks the cache for where the lookup of a node's lists starts.
  void prefetch(NodeId node) const { adjacency.prefetch(node); }
  // The later steps of AdjacencyLists' prefetch for a link from -> to.
  void prefetch_slots(NodeId from, NodeId to) const {
    adjacency.prefetch_slot(from);
    adjacency.prefetch_slot(to);
  }
  void prefetch_entries(NodeId from, NodeId to) const {
    adjacency.prefetch_entries(from, AdjDir::Out);
    adjacency.prefetch_entries(to, AdjDir::In);
  }
  // The type name recorded for a hash, or null.
  const std::string* type_name(uint64_t type_hash) const { return type_names.find(type_hash); }

  // The edge of `from` with this type and meta id, as its position in its
  // out list; none when no such entry is left.
  std::optional<size_t> find_attributed(NodeId from, uint64_t type_hash, uint32_t meta_id) const;
  // Moves the attributed edge at position pos of from's out list to a new
  // target: the out entry keeps its place, the in entry leaves the old
  // target's list and is appended to the new target's.
  void repoint(NodeId from, size_t pos, NodeId to);

  // Removes a node's own lists and its entries in its peers' lists.
  void remove_node(NodeId node);

  // Sum of the lengths of the out lists.
  size_t edge_count() const;

  // Fields; see the file comment for the invariants that bind them.
  std::vector<json::Value> bags;  // never shortened: a meta id is never reused
  AdjacencyLists adjacency;
  IdMap<std::string> type_names;
  // Keyed by (type hash, attribute name); ordered so that the columns of
  // one type are adjacent.
  std::map<std::pair<uint64_t, std::string>, FastLaneColumn, FastLaneOrder> fast_lane;
  EdgeIdentities identities;
  // Bags an attributed link may still take before meta ids would reach the
  // paged bit; lowered only by tests.
  uint64_t meta_id_limit = kMetaIdLimit;
};

template <typename Pred>
size_t EdgeStore::remove_edges_if(NodeId from, NodeId to, uint64_t type_hash, Pred pred) {
  std::vector<uint32_t> removed;
  size_t n = adjacency.erase_if(from, AdjDir::Out, [&](const AdjEntry& e) {
    if (e.peer != to || e.type_hash != type_hash || !pred(e.meta_id)) return false;
    removed.push_back(e.meta_id);
    return true;
  });
  if (n == 0) return 0;
  adjacency.erase_if(to, AdjDir::In, [&](const AdjEntry& e) {
    return e.peer == from && e.type_hash == type_hash && pred(e.meta_id);
  });
  // Only attributed edges have identities, and each has its own meta id.
  std::erase(removed, NO_META);
  if (!removed.empty()) {
    std::sort(removed.begin(), removed.end());
    identities.erase_if(from, type_hash, [&](uint32_t m) {
      return std::binary_search(removed.begin(), removed.end(), m);
    });
  }
  return n;
}

}  // namespace quendal
