// The member reader over the core's top-level member search. A payload
// whose first byte is 2 is a binary record, whose members are decoded one
// by one through the field table; one whose first byte is 1 is never JSON
// text, and the member search finds nothing in it.
#include "storage/payload_fields.h"

#include <algorithm>
#include <cassert>

#include "storage/collections.h"
#include "storage/store_view.h"
#include "storage/json_surgery.h"
#include "storage/payload_record.h"

namespace quendal {

std::optional<json::Value> payload_field_value(const StoreView& db, std::string_view payload, std::string_view name) {
  json::Object found = payload_field_values(db, payload, std::span<const std::string_view>(&name, 1));
  auto it = found.find(name);
  if (it == found.end()) return std::nullopt;
  return std::move(it->second);
}

json::Object payload_field_values(const StoreView& db, std::string_view payload, std::span<const std::string_view> names,
                                  bool distinct_names) {
  if (!payload.empty() && payload[0] == 2) {
    json::Object found;
    for (std::string_view name : names)
      if (std::optional<json::Value> v = read_payload_field(payload, name, db.payloads().field_table))
        found.insert_or_assign(std::string(name), std::move(*v));
    return found;
  }
  return json_field_span(payload, names, distinct_names);
}

namespace {

// The named members of a resolved node's payload; the bytes are read in
// place when the store holds them in one piece.
json::Object record_field_values(const StoreView& db, const NodeRef& node, std::span<const std::string_view> names,
                                 std::string& scratch) {
  std::optional<std::string_view> text = db.payloads().read_view(node->payload_offset, node->payload_len, scratch);
  if (!text) return {};
  return payload_field_values(db, *text, names, node->distinct_names);
}

constexpr std::string_view kKeyName = "_key";

}  // namespace

json::Object node_field_values(const StoreView& db, NodeId id, std::span<const std::string_view> names,
                               std::string& scratch) {
  NodeRef node = db.resolve_node(id);
  if (!node) return {};
  return record_field_values(db, node, names, scratch);
}

bool keys_held_by_slugs(const StoreView& db, const NodeRef& node) {
  if (!node || node->collection == kNoCollection || db.merges_files()) return false;
  const Collection& c = db.collections().at(node->collection);
  return !c.keys_unchecked && (c.odd_keys.empty() || !c.odd_keys.count(node->id));
}

std::optional<std::string_view> slug_held_key(const StoreView& db, const NodeRef& node) {
  if (!keys_held_by_slugs(db, node)) return std::nullopt;
  const Collection& c = db.collections().at(node->collection);
  std::string_view slug = db.slug_of(node);
  if (slug.size() <= c.name.size() || !slug.starts_with(c.name) || slug[c.name.size()] != '/') return std::nullopt;
  return slug.substr(c.name.size() + 1);
}

json::Object node_field_values_keyed(const StoreView& db, NodeId id, std::span<const std::string_view> names,
                                     std::string& scratch) {
  NodeRef node = db.resolve_node(id);
  if (!node) return {};
  auto at = std::find(names.begin(), names.end(), kKeyName);
  std::optional<std::string_view> key = at == names.end() ? std::nullopt : slug_held_key(db, node);
  if (!key) return record_field_values(db, node, names, scratch);
  json::Object out;
  if (names.size() > 1) {
    // The other names, in their order; a name given twice is read once.
    std::vector<std::string_view> rest;
    rest.reserve(names.size() - 1);
    for (std::string_view name : names)
      if (name != kKeyName) rest.push_back(name);
    out = record_field_values(db, node, rest, scratch);
  }
  out.insert_or_assign(std::string(kKeyName), json::Value(std::string(*key)));
  return out;
}

namespace {

// The payload's members into the slots of `read`, the indexes of the
// names to read (`_key` is left out of them where the slug holds it, so
// that the walk may stop before the stamped `_key` near the end).
void record_member_slots(const StoreView& db, const NodeRef& node, std::span<const std::string_view> names,
                         std::span<const size_t> read, std::span<std::optional<json::Value>> out,
                         std::string& scratch) {
  std::optional<std::string_view> text = db.payloads().read_view(node->payload_offset, node->payload_len, scratch);
  if (!text) return;
  if (!text->empty() && (*text)[0] == 2) {
    for (size_t i : read) out[i] = read_payload_field(*text, names[i], db.payloads().field_table);
    return;
  }
  // Few names at a time: small inline arrays cost little to clear per node.
  constexpr size_t kInline = 4;
  std::string_view inline_names[kInline], inline_found[kInline];
  std::vector<std::string_view> heap_names, heap_found;
  std::span<std::string_view> wanted(inline_names, std::min(kInline, read.size()));
  std::span<std::string_view> found(inline_found, wanted.size());
  if (read.size() > kInline) {
    heap_names.resize(read.size());
    heap_found.resize(read.size());
    wanted = heap_names;
    found = heap_found;
  }
  for (size_t k = 0; k < read.size(); ++k) wanted[k] = names[read[k]];
  if (!json_member_extents(*text, wanted, found, node->distinct_names)) return;
  for (size_t k = 0; k < read.size(); ++k) {
    json::Value value;
    if (!found[k].empty() && json_member_value(found[k], value)) out[read[k]] = std::move(value);
  }
}

}  // namespace

void node_member_slots(const StoreView& db, const NodeRef& node, std::span<const std::string_view> names,
                       std::span<std::optional<json::Value>> out, std::string& scratch) {
  // Requires: one slot per name.
  assert(out.size() == names.size());
  for (std::optional<json::Value>& slot : out) slot.reset();
  if (!node) return;
  std::optional<std::string_view> key;
  if (std::find(names.begin(), names.end(), kKeyName) != names.end()) key = slug_held_key(db, node);
  constexpr size_t kInline = 16;
  size_t inline_read[kInline];
  std::vector<size_t> heap_read;
  size_t count = 0;
  if (names.size() > kInline) heap_read.resize(names.size());
  size_t* read = names.size() > kInline ? heap_read.data() : inline_read;
  for (size_t i = 0; i < names.size(); ++i) {
    if (key && names[i] == kKeyName) out[i] = json::Value(std::string(*key));
    else read[count++] = i;
  }
  if (count > 0) record_member_slots(db, node, names, std::span<const size_t>(read, count), out, scratch);
}

std::optional<std::pair<std::string, std::string>> read_payload_head_tail(const StoreView& db, NodeId id) {
  constexpr uint64_t kHead = 512;
  constexpr uint64_t kTail = 16384;
  std::optional<PayloadLocation> at = db.payload_location(id);
  if (!at) return std::nullopt;
  uint64_t length = at->length;
  uint64_t head = std::min(length, kHead);
  uint64_t tail = std::min(length, kTail);
  if (head + tail < length) {
    std::optional<std::string> h = db.payloads().read(at->offset, head);
    if (!h) return std::nullopt;
    std::optional<std::string> t = db.payloads().read(at->offset + length - tail, tail);
    if (!t) return std::nullopt;
    return std::make_pair(std::move(*h), std::move(*t));
  }
  std::optional<std::string> whole = db.payloads().read_json_text(at->offset, at->length);
  if (!whole) return std::nullopt;
  std::string copy = *whole;
  return std::make_pair(std::move(*whole), std::move(copy));
}

}  // namespace quendal
