// Link, link with attributes, unlink, conditional unlink and edge update.
// Slugs and the type name are turned into ids by SeaHash; no write checks
// that its endpoints are stored nodes.
//
// The public forms parse and check their JSON before logging and refuse
// what they cannot use; the apply forms, which the log replay calls with
// texts written elsewhere, read a malformed condition or assignment text
// as "none" instead.
//
// On a paged handle, the writes that must see the existing edges of their
// (source, type) pair (unlink, unlink_where, update_edge, and link_meta
// with a text `_key`) first take that pair over from the files
// (persist/edge_overlay.cpp). The public forms do so before logging, so that a
// take-over that fails refuses the write unlogged; the take-over changes
// what memory holds, not what the database answers.
#include <array>
#include <limits>

#include "common/hash.h"
#include "common/json_reader.h"
#include "common/number_order.h"
#include "lib/database.h"
#include "storage/payload_store.h"

namespace quendal {
namespace {

// A JSON object text from the caller: the reader's error when it does not
// parse, a refusal naming the argument when it is not an object.
Result<json::Object> parse_object_argument(std::string_view text, std::string_view argument) {
  QD_ASSIGN_OR_RETURN(json::Value value, json::parse(text, kDocumentMaxDepth));
  if (!value.is_object()) return make_error(std::string(argument) + " must be a JSON object");
  return std::move(value.as_object());
}

// The lenient reading of the apply steps.
json::Object object_or_empty(std::string_view text) {
  Result<json::Value> value = json::parse(text, kDocumentMaxDepth);
  if (!value.ok() || !value->is_object()) return {};
  return std::move(value->as_object());
}

// The identity of an attribute object with a text `_key`.
std::optional<EdgeIdentityKey> identity_of(NodeId from, uint64_t type_hash,
                                           const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  const json::Value* key = value.find("_key");
  if (!key || !key->is_string()) return std::nullopt;
  return EdgeIdentityKey{from, type_hash, seahash(key->as_string())};
}

// The checkpoint's files hold an edge type in at most 65535 bytes.
Status check_edge_type(std::string_view edge_type) {
  if (edge_type.size() > 0xFFFF) return make_error("edge type too long (limit 65535 bytes)");
  return {};
}

}  // namespace

Status Database::link(std::string_view from, std::string_view to, std::string_view edge_type) {
  return link_hashed(from, to, edge_type, seahash(from), seahash(to), seahash(edge_type));
}

Status Database::link_hashed(std::string_view from, std::string_view to, std::string_view edge_type,
                             NodeId from_id, NodeId to_id, uint64_t type_hash) {
  check_writable();
  QD_TRY(check_edge_type(edge_type));
  QD_TRY(wal_append(WalLink{from, to, edge_type}));
  note_edge_end(from_id, from);
  note_edge_end(to_id, to);
  edges.insert_edge(from_id, to_id, type_hash, edge_type);
  after_write();
  return {};
}

Status Database::link_sequence(std::span<const std::array<std::string_view, 3>> triples) {
  // Each link makes a chain of dependent misses on a large store: the two
  // ends' probe slots and records in the node map, then the edge store's
  // map slots, node slots and list entries of the source's out list and
  // the target's in list. The ids are hashed first; the loop then starts
  // each link's map-slot loads kAhead links before its turn, its record
  // and node-slot loads half as far ahead and its entry loads two links
  // ahead.
  constexpr size_t kAhead = 8, kRecordAhead = 4, kEntriesAhead = 2;
  const size_t n = triples.size();
  std::vector<std::pair<NodeId, NodeId>> ends(n);
  for (size_t i = 0; i < n; ++i) ends[i] = {seahash(triples[i][0]), seahash(triples[i][1])};
  // A batch names few types: the last few are remembered with their hashes.
  std::array<std::pair<std::string_view, uint64_t>, 4> types{};
  size_t next_type = 0;
  auto type_hash = [&](std::string_view type) {
    for (const auto& [name, hash] : types)
      if (name.data() != nullptr && name == type) return hash;
    const uint64_t hash = seahash(type);
    types[next_type++ % types.size()] = {type, hash};
    return hash;
  };
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      const auto [from, to] = ends[i + kAhead];
      nodes.prefetch_slot(from);
      nodes.prefetch_slot(to);
      edges.prefetch(from);
      edges.prefetch(to);
    }
    if (i + kRecordAhead < n) {
      nodes.prefetch_record(ends[i + kRecordAhead].first);
      nodes.prefetch_record(ends[i + kRecordAhead].second);
      edges.prefetch_slots(ends[i + kRecordAhead].first, ends[i + kRecordAhead].second);
    }
    if (i + kEntriesAhead < n) edges.prefetch_entries(ends[i + kEntriesAhead].first, ends[i + kEntriesAhead].second);
    const auto& [from, to, type] = triples[i];
    QD_TRY(link_hashed(from, to, type, ends[i].first, ends[i].second, type_hash(type)));
  }
  return {};
}

Status Database::link_meta(std::string_view from, std::string_view to, std::string_view edge_type,
                           std::string_view meta_json) {
  check_writable();
  QD_TRY(check_edge_type(edge_type));
  // Only an object is taken from a caller; the replay still takes any value
  // that older logs hold (apply_link_meta).
  QD_ASSIGN_OR_RETURN(json::Object object, parse_object_argument(meta_json, "meta_json"));
  const json::Value value(std::move(object));
  const NodeId f = seahash(from);
  const uint64_t h = seahash(edge_type);
  if (identity_of(f, h, value)) QD_TRY(take_topology_edges(f, h));
  QD_TRY(check_meta_capacity(f, h, value));
  QD_TRY(wal_append(WalLinkMeta{from, to, edge_type, meta_json}));
  note_edge_ends(from, to);
  apply_link_meta_value(f, seahash(to), h, edge_type, value);
  after_write();
  return {};
}

Status Database::apply_link_meta(std::string_view from, std::string_view to,
                                 std::string_view edge_type, std::string_view meta_json) {
  QD_ASSIGN_OR_RETURN(json::Value value, json::parse(meta_json, kDocumentMaxDepth));
  const NodeId f = seahash(from);
  const uint64_t h = seahash(edge_type);
  if (identity_of(f, h, value)) QD_TRY(take_topology_edges(f, h));
  QD_TRY(check_meta_capacity(f, h, value));
  note_edge_ends(from, to);
  apply_link_meta_value(f, seahash(to), h, edge_type, value);
  return {};
}

void Database::note_edge_ends(std::string_view from, std::string_view to) {
  note_edge_end(seahash(from), from);
  note_edge_end(seahash(to), to);
}

void Database::note_edge_end(NodeId id, std::string_view slug) {
  if (!contains_node(id) && !edge_end_slugs.find(id)) edge_end_slugs[id] = std::string(slug);
}

std::optional<std::string> Database::end_slug(NodeId id) const {
  if (NodeRef n = resolve_node(id)) return std::string(slug_of(n));
  if (const std::string* slug = edge_end_slugs.find(id)) return *slug;
  return std::nullopt;
}

Status Database::check_meta_capacity(NodeId from, uint64_t type_hash,
                                     const json::Value& value) const {
  if (edges.bags.size() < edges.meta_id_limit) return {};
  // Full: only an update of a live identity, which keeps its meta id, may
  // go ahead.
  if (std::optional<EdgeIdentityKey> key = identity_of(from, type_hash, value)) {
    std::optional<uint32_t> m = edges.identities.find(*key);
    if (m && edges.find_attributed(from, type_hash, *m)) return {};
  }
  return make_error("too many edges with attributes (limit " +
                    std::to_string(edges.meta_id_limit) + ")");
}

void Database::apply_link_meta_value(NodeId from, NodeId to, uint64_t type_hash,
                                     std::string_view edge_type, const json::Value& value) {
  std::string& name = edges.type_names[type_hash];
  if (name != edge_type) name.assign(edge_type);

  if (!value.is_object()) {
    // Any other value is the whole bag, with no fast-lane cell and no
    // identity.
    uint32_t m = static_cast<uint32_t>(edges.bags.size());
    edges.bags.push_back(value);
    edges.insert_entry(from, to, type_hash, m);
    return;
  }

  AttributeSplit split = split_attributes(value.as_object());
  std::optional<EdgeIdentityKey> key = identity_of(from, type_hash, value);
  if (key) {
    // An identity names an edge only while that edge is still listed under
    // its source; one that outlived its edge is dropped.
    if (std::optional<uint32_t> m = edges.identities.find(*key)) {
      if (std::optional<size_t> pos = edges.find_attributed(from, type_hash, *m)) {
        if ((*edges.out_list(from))[*pos].peer != to) edges.repoint(from, *pos, to);
        edges.clear_fast_lane_row(type_hash, *m);
        edges.set_fast_lane(type_hash, *m, split.items);
        edges.bags[*m] = split.bag();
        return;
      }
      edges.identities.erase(*key);
    }
  }

  uint32_t m = static_cast<uint32_t>(edges.bags.size());
  edges.bags.push_back(split.bag());
  edges.set_fast_lane(type_hash, m, split.items);
  edges.insert_entry(from, to, type_hash, m);
  if (key) edges.identities.set(*key, m);
}

Status Database::unlink(std::string_view from, std::string_view to, std::string_view edge_type) {
  check_writable();
  QD_TRY(take_topology_edges(seahash(from), seahash(edge_type)));
  QD_TRY(wal_append(WalUnlink{from, to, edge_type}));
  edges.remove_edge(seahash(from), seahash(to), seahash(edge_type));
  after_write();
  return {};
}

void Database::apply_unlink(std::string_view from, std::string_view to, std::string_view edge_type) {
  (void)take_topology_edges(seahash(from), seahash(edge_type));
  edges.remove_edge(seahash(from), seahash(to), seahash(edge_type));
}

bool Database::edge_matches(uint64_t type_hash, uint32_t meta_id,
                            const json::Object& conditions) const {
  for (const auto& [name, wanted] : conditions) {
    std::optional<json::Value> got = edges.get_attribute(type_hash, meta_id, name);
    if (!got) return false;
    // Top-level numbers compare by exact value, so 1 matches 1.0 and two
    // integers past 2^53 never meet; inside arrays and objects the kinds
    // must agree.
    if (got->is_number() && wanted.is_number()) {
      if (json::compare_numbers_exact(*got, wanted) != json::NumberOrder::Equal) return false;
    } else if (!(*got == wanted)) {
      return false;
    }
  }
  return true;
}

Result<uint64_t> Database::unlink_where(std::string_view from, std::string_view to,
                                        std::string_view edge_type, std::string_view props_json) {
  check_writable();
  QD_ASSIGN_OR_RETURN(json::Object conditions, parse_object_argument(props_json, "props_json"));
  QD_TRY(take_topology_edges(seahash(from), seahash(edge_type)));
  QD_TRY(wal_append(WalUnlinkWhere{from, to, edge_type, props_json}));
  uint64_t n = unlink_matching(seahash(from), seahash(to), seahash(edge_type), conditions);
  after_write();
  return n;
}

uint64_t Database::apply_unlink_where(std::string_view from, std::string_view to,
                                      std::string_view edge_type, std::string_view props_json) {
  (void)take_topology_edges(seahash(from), seahash(edge_type));
  return unlink_matching(seahash(from), seahash(to), seahash(edge_type),
                         object_or_empty(props_json));
}

uint64_t Database::unlink_matching(NodeId from, NodeId to, uint64_t type_hash,
                                   const json::Object& conditions) {
  if (conditions.empty()) return edges.remove_edge(from, to, type_hash);
  return edges.remove_edges_if(from, to, type_hash, [&](uint32_t m) {
    return edge_matches(type_hash, m, conditions);
  });
}

Result<uint64_t> Database::update_edge(std::string_view from, std::string_view to,
                                       std::string_view edge_type, std::string_view props_json,
                                       std::string_view sets_json) {
  check_writable();
  QD_ASSIGN_OR_RETURN(json::Object conditions, parse_object_argument(props_json, "props_json"));
  QD_ASSIGN_OR_RETURN(json::Object sets, parse_object_argument(sets_json, "sets_json"));
  QD_TRY(take_topology_edges(seahash(from), seahash(edge_type)));
  QD_TRY(wal_append(WalUpdateEdge{from, to, edge_type, props_json, sets_json}));
  uint64_t n = update_matching(seahash(from), seahash(to), seahash(edge_type), conditions, sets);
  after_write();
  return n;
}

uint64_t Database::apply_update_edge(std::string_view from, std::string_view to,
                                     std::string_view edge_type, std::string_view props_json,
                                     std::string_view sets_json) {
  (void)take_topology_edges(seahash(from), seahash(edge_type));
  return update_matching(seahash(from), seahash(to), seahash(edge_type),
                         object_or_empty(props_json), object_or_empty(sets_json));
}

uint64_t Database::update_matching(NodeId from, NodeId to, uint64_t type_hash,
                                   const json::Object& conditions, const json::Object& sets) {
  std::vector<uint32_t> selected;
  if (const EdgeStore::AdjList* out = edges.out_list(from)) {
    for (const AdjEntry& e : *out) {
      // Plain edges (NO_META has the top bit set) are never selected.
      if (e.peer != to || e.type_hash != type_hash || !is_memory_meta(e.meta_id)) continue;
      if (edge_matches(type_hash, e.meta_id, conditions)) selected.push_back(e.meta_id);
    }
  }
  if (sets.empty()) return selected.size();

  AttributeSplit split = split_attributes(sets);
  for (uint32_t m : selected) {
    edges.set_fast_lane(type_hash, m, split.items);
    if (split.rest.empty()) continue;
    // The fast lane is read before the bag, so a text assigned over a
    // numeric attribute must empty that attribute's cell to be seen.
    for (const auto& [name, value] : split.rest) {
      FastLaneColumn* col = edges.column(type_hash, name);
      if (col && m < col->cells.size()) col->cells[m] = std::numeric_limits<double>::quiet_NaN();
    }
    if (m >= edges.bags.size()) continue;
    json::Value& bag = edges.bags[m];
    if (!bag.is_object()) bag = json::Value(json::Object());
    for (const auto& [name, value] : split.rest) bag.as_object().insert_or_assign(name, value);
  }
  return selected.size();
}

}  // namespace quendal
