// Edge store operations: adjacency edits, the fast-lane columns and the
// attribute reads that merge them with the bags.
#include "storage/edge_store.h"

#include <cmath>
#include <limits>

namespace quendal {
namespace {

// Holds the numeric and boolean attributes of edges in columns of doubles and joins them with the
// JSON bags on reading, both addressed by the edge's meta id. split_attributes divides an object,
// and set_fast_lane writes the resulting items into cells; the bag is not stored by either. Reads
// turn a cell back into JSON through cell_value, and a cell with a value wins over a bag member of
// the same name. Edits of the adjacency lists keep the out entry and the in entry of an edge in
// step.
constexpr double kEmptyCell = std::numeric_limits<double>::quiet_NaN();
constexpr double kTwoPow53 = 9007199254740992.0;

json::Value cell_value(double cell, bool is_bool) {
  if (is_bool) return json::Value(cell != 0.0);
  // Infinity equals its own trunc, so the magnitude test is what turns it away; the same test
  // keeps the casts below in range.
  const bool integral = std::trunc(cell) == cell && std::fabs(cell) < kTwoPow53;
  // -0.0 compares equal to 0.0, and an integer would lose its sign, hence the look at the sign
  // bit.
  const bool negative_zero = cell == 0.0 && std::signbit(cell);
  if (!integral || negative_zero) return json::Value(cell);
  if (cell >= 0) return json::Value(static_cast<uint64_t>(cell));
  return json::Value(static_cast<long long>(cell));
}

// A cell gives an integer back only below 2^53 in magnitude (cell_value),
// so an integer at or past that goes to the bag, which keeps it exact and
// an integer.
bool fits_fast_lane(const json::Value& value) {
  if (!value.is_integer()) return true;
  // Both ends are excluded: 2^53 - 1 takes a cell, 2^53 does not. From there on doubles skip
  // integers, so 2^53 + 1 would be stored as 2^53.
  constexpr int64_t kLimit = int64_t{1} << 53;
  std::optional<int64_t> integer = value.as_i64();
  return integer && *integer > -kLimit && *integer < kLimit;
}

// Heterogeneous key of the fast-lane map.
std::pair<uint64_t, std::string_view> column_key(uint64_t type_hash, std::string_view name) {
  return {type_hash, name};
}

}  // namespace

json::Value AttributeSplit::bag() const {
  if (rest.empty()) return json::Value(nullptr);
  return json::Value(rest);
}

// Given {a: true, b: 2, c: "x"}, a and b become items and c goes to rest. Names are copied, so the
// result does not depend on the object's lifetime.
AttributeSplit split_attributes(const json::Object& object) {
  AttributeSplit out;
  for (const auto& [name, value] : object) {
    if (value.is_bool()) {
      out.items.push_back(FastLaneItem{name, true, value.as_bool(), 0.0});
    } else if (value.is_number() && fits_fast_lane(value)) {
      out.items.push_back(FastLaneItem{name, false, false, *value.as_f64()});
    } else {
      out.rest.emplace(name, value);
    }
  }
  return out;
}

std::optional<json::Value> fast_lane_value(const FastLaneColumn& column, uint32_t row) {
  if (row >= column.cells.size()) return std::nullopt;
  double cell = column.cells[row];
  if (std::isnan(cell)) return std::nullopt;
  // JSON has no form for infinity, so such a cell reads as having no value.
  if (!column.is_bool && std::isinf(cell)) return std::nullopt;
  return cell_value(cell, column.is_bool);
}

// ---- EdgeIdentities

std::optional<uint32_t> EdgeIdentities::find(const EdgeIdentityKey& key) const {
  auto it = pairs_.find({key.from, key.type_hash});
  if (it == pairs_.end()) return std::nullopt;
  auto jt = it->second.find(key.key_hash);
  if (jt == it->second.end()) return std::nullopt;
  return jt->second;
}

void EdgeIdentities::set(const EdgeIdentityKey& key, uint32_t meta_id) {
  // Creates the group and the entry when missing; a key already present is pointed at the new meta
  // id.
  pairs_[{key.from, key.type_hash}][key.key_hash] = meta_id;
}

void EdgeIdentities::erase(const EdgeIdentityKey& key) {
  auto it = pairs_.find({key.from, key.type_hash});
  if (it == pairs_.end()) return;
  it->second.erase(key.key_hash);
  // Dropping the emptied group keeps pairs_ from gathering sources and types that no longer have
  // an identity.
  if (it->second.empty()) pairs_.erase(it);
}

size_t EdgeIdentities::size() const {
  size_t n = 0;
  for (const auto& [pair, keys] : pairs_) n += keys.size();
  return n;
}

// ---- EdgeStore

void EdgeStore::insert_edge(NodeId from, NodeId to, uint64_t type_hash, std::string_view type_name) {
  // The last name given for a hash is the one kept; the comparison spares the assignment in the
  // usual case of an unchanged name.
  std::string& name = type_names[type_hash];
  if (name != type_name) name.assign(type_name);
  insert_entry(from, to, type_hash, NO_META);
}

void EdgeStore::insert_entry(NodeId from, NodeId to, uint64_t type_hash, uint32_t meta_id) {
  adjacency.append(from, to, type_hash, meta_id);
}

size_t EdgeStore::remove_edge(NodeId from, NodeId to, uint64_t type_hash) {
  return remove_edges_if(from, to, type_hash, [](uint32_t) { return true; });
}

FastLaneColumn* EdgeStore::column(uint64_t type_hash, std::string_view name) {
  auto it = fast_lane.find(column_key(type_hash, name));
  // Map nodes do not move, so the pointer survives the adding of other columns.
  return it == fast_lane.end() ? nullptr : &it->second;
}

const FastLaneColumn* EdgeStore::column(uint64_t type_hash, std::string_view name) const {
  auto it = fast_lane.find(column_key(type_hash, name));
  return it == fast_lane.end() ? nullptr : &it->second;
}

void EdgeStore::set_fast_lane(uint64_t type_hash, uint32_t meta_id,
                              const std::vector<FastLaneItem>& items) {
  for (const FastLaneItem& item : items) {
    auto it = fast_lane.find(column_key(type_hash, item.name));
    if (it == fast_lane.end()) {
      it = fast_lane.emplace(std::pair<uint64_t, std::string>(type_hash, item.name),
                             FastLaneColumn{{}, item.is_bool})
               .first;
    }
    std::vector<double>& cells = it->second.cells;
    // With 2 cells and meta id 5, the column grows to 6 and cells 2 to 4 are empty. Widening
    // before the addition keeps the sum from wrapping in 32 bits.
    if (cells.size() <= meta_id) cells.resize(size_t{meta_id} + 1, kEmptyCell);
    cells[meta_id] = item.is_bool ? (item.bool_value ? 1.0 : 0.0) : item.number;
  }
}

// Clears cells only: the bag of this meta id stays, and so does a column left without values.
void EdgeStore::clear_fast_lane_row(uint64_t type_hash, uint32_t meta_id) {
  // A row past a column's end already reads as empty; the column is not
  // grown to say so.
  for (auto it = fast_lane.lower_bound(column_key(type_hash, {}));
       it != fast_lane.end() && it->first.first == type_hash; ++it) {
    if (meta_id < it->second.cells.size()) it->second.cells[meta_id] = kEmptyCell;
  }
}

std::optional<json::Value> EdgeStore::get_attribute(uint64_t type_hash, uint32_t meta_id,
                                                    std::string_view name) const {
  // NO_META has the paged bit set too, so plain edges and paged ones both stop here.
  if (!is_memory_meta(meta_id)) return std::nullopt;
  if (const FastLaneColumn* col = column(type_hash, name)) {
    // An empty cell and an infinite one both fail isfinite, and the bag is asked instead.
    if (meta_id < col->cells.size() && std::isfinite(col->cells[meta_id]))
      return cell_value(col->cells[meta_id], col->is_bool);
  }
  if (const json::Value* bag = meta_bag(meta_id)) {
    if (const json::Value* member = bag->find(name)) return *member;
  }
  return std::nullopt;
}

const json::Value* EdgeStore::meta_bag(uint32_t meta_id) const {
  // The pointer returned below leads into the bags vector, so it must not be kept across an append
  // to it.
  if (!is_memory_meta(meta_id) || meta_id >= bags.size()) return nullptr;
  return &bags[meta_id];
}

std::optional<json::Object> EdgeStore::attributes(const AdjEntry& entry) const {
  if (!is_memory_meta(entry.meta_id)) return std::nullopt;
  json::Object out;
  if (const json::Value* bag = meta_bag(entry.meta_id); bag && bag->is_object())
    out = bag->as_object();
  // The empty name sorts first within a type, so lower_bound lands on the type's first column and
  // the loop ends where the type hash changes.
  for (auto it = fast_lane.lower_bound(column_key(entry.type_hash, {}));
       it != fast_lane.end() && it->first.first == entry.type_hash; ++it) {
    if (std::optional<json::Value> v = fast_lane_value(it->second, entry.meta_id))
      out.insert_or_assign(it->first.second, std::move(*v));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Scans the out list from the front. The position holds only until that list changes, so pass it
// to repoint before any other edit.
std::optional<size_t> EdgeStore::find_attributed(NodeId from, uint64_t type_hash,
                                                 uint32_t meta_id) const {
  const AdjList* out = adjacency.out(from);
  if (!out) return std::nullopt;
  for (size_t i = 0; i < out->size(); ++i) {
    const AdjEntry& e = (*out)[i];
    if (e.type_hash == type_hash && e.meta_id == meta_id) return i;
  }
  return std::nullopt;
}

// Requires that `from` has an out list and that pos lies within it; neither is checked. Type and
// meta id are kept, so attributes and identities, which do not name the target, need no change.
void EdgeStore::repoint(NodeId from, size_t pos, NodeId to) {
  // A copy, because set_peer below overwrites the peer in the list, and the old target is needed
  // to find the in entry.
  const AdjEntry entry = (*adjacency.out(from))[pos];
  const AdjEntry back{from, entry.type_hash, entry.meta_id};
  // Limits the removal to one entry even if several in the old target's list compare equal.
  bool found = false;
  adjacency.erase_if(entry.peer, AdjDir::In, [&](const AdjEntry& e) {
    if (found || !(e == back)) return false;
    found = true;
    return true;
  });
  adjacency.set_peer(from, pos, to);
  adjacency.push(to, AdjDir::In, back);
}

// Only the lists change here; bags, cells and identities keep their contents.
void EdgeStore::remove_node(NodeId node) { adjacency.remove_node(node); }

size_t EdgeStore::edge_count() const { return adjacency.edge_count(); }

}  // namespace quendal
