// Reading top-level members of stored payloads without building the whole
// document. This is the one member reader of the query layer: select rows,
// field filters and sort keys all take a node's members from here, and its
// answer is always what parsing the whole payload and taking its top-level
// member would give: a member nested deeper under the same name is never
// taken, and numbers keep their stored kind (1 stays an integer, 1.0 a
// float).
//
// The whole payload is always read. Reading only a head and a tail window
// of a long payload (`read_payload_head_tail`) cannot prove a member there
// is the top-level one, or that no later member of the same name follows,
// so the member reader never answers from windows.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/json_value.h"
#include "storage/node_map.h"

namespace quendal {

class StoreView;

// The top-level member `name` of the payload bytes; none when it is
// missing, unreadable, or the payload is no JSON object text (an empty
// payload, or a record whose first byte is 1 or 2).
std::optional<json::Value> payload_field_value(const StoreView& db, std::string_view payload, std::string_view name);

// The named top-level members that the payload has, by name.
// `distinct_names`: the payload's NodeData::distinct_names.
json::Object payload_field_values(const StoreView& db, std::string_view payload,
                                  std::span<const std::string_view> names, bool distinct_names = false);

// The named top-level members of a node's stored payload. `scratch` holds
// the payload bytes between calls, so that a scan over many nodes reuses
// one buffer. A node without a payload, or one that cannot be read, has no
// members.
json::Object node_field_values(const StoreView& db, NodeId id, std::span<const std::string_view> names,
                               std::string& scratch);

// The `_key` of a node when its slug holds it: the node is a member of a
// collection whose members were all checked to sit at the collection's
// name, "/", then their `_key` (a string), and it is none of the members
// filed otherwise (Collection::odd_keys). None when the payload must be
// read to know it, and always on a view that merges topology files.
std::optional<std::string_view> slug_held_key(const StoreView& db, const NodeRef& node);
// Whether slug_held_key knows the node's `_key` from its collection alone
// (the slug is not read): the slug is then the collection's name, "/",
// `_key`.
bool keys_held_by_slugs(const StoreView& db, const NodeRef& node);

// node_field_values with `_key` taken from the slug where slug_held_key
// knows it; the payload is read only for the other names, and not at all
// when `_key` is the only one. The answer is node_field_values's.
json::Object node_field_values_keyed(const StoreView& db, NodeId id, std::span<const std::string_view> names,
                                     std::string& scratch);

// node_field_values_keyed one slot per name, for a hot loop over many
// nodes that tests members without building an object: out[i] is the
// value of names[i], none when the node lacks it (missing, unreadable, or
// no node). Each value is the one node_field_values_keyed gives.
// Requires: out.size() == names.size().
void node_member_slots(const StoreView& db, const NodeRef& node, std::span<const std::string_view> names,
                       std::span<std::optional<json::Value>> out, std::string& scratch);

// The first 512 and the last 16384 bytes of a node's payload, raw; a
// payload of at most 16896 bytes is read whole as JSON text and returned
// as both. None when the node has no payload location or a read fails.
std::optional<std::pair<std::string, std::string>> read_payload_head_tail(const StoreView& db, NodeId id);

}  // namespace quendal
