// The Database's ordered field indexes: the build of a (collection,
// field) pair from the collection's members, and the upkeep that put,
// remove and the splice UPDATE run so that every index stays in step with
// the stored payloads. A member is filed under the key its stored text
// gives (storage/index/field_index.h), read from the bytes without parsing
// the whole text where the member walk can.
#include <algorithm>
#include <string>

#include "common/hash.h"
#include "common/json_reader.h"
#include "lib/database.h"
#include "schema/index_hint.h"
#include "storage/collections.h"
#include "storage/index/btree_indexes.h"
#include "storage/index/field_index.h"
#include "storage/index/field_index_files.h"
#include "storage/index/ordered_index.h"
#include "storage/payload_store.h"

namespace quendal {

// ---- The build

void Database::build_btree_index(std::string_view collection, std::string_view field) {
  const uint64_t hash = seahash(collection);
  btree_indexes.install(hash, field, collect_btree_index(hash, field));
  // A build replaces the pair's file image too, so that dropping the built
  // index later does not bring the image back.
  drop_field_index_image(hash, field);
  note_index_in_schemas("btree", field, schema::kBtreeBuildVersion);
}

OrderedIndex Database::collect_btree_index(uint64_t hash, std::string_view field) const {
  OrderedIndex::Builder builder;
  if (uint32_t c = collections.find(hash); c != kNoCollection) {
    std::string scratch;
    // Hot loop of CREATE INDEX: the member is read from the payload bytes;
    // only a text the member walk cannot read is parsed whole.
    auto file = [&](NodeId id, const NodeData* node, uint32_t slot) {
      bool known = false;
      std::optional<IndexKey> key;
      if (auto text = payloads.read_json_view(node->payload_offset, node->payload_len, scratch))
        key = key_in_text(*text, field, known);
      if (!known) {
        std::optional<json::Value> payload = payloads.read_value(node->payload_offset, node->payload_len);
        if (!payload) return;
        key = member_key(*payload, field);
      }
      if (key) builder.add(*key, id, slot);
    };
    if (deferred_topology()) {
      // A paged handle's members are in two layers; each is filed under
      // its slot in either.
      for (NodeId id : paged_members(c)) {
        NodeRef node = resolve_node(id);
        std::optional<uint32_t> slot = member_slot(id, c);
        if (node && slot) file(id, node.get(), *slot);
      }
      drop_file_pages();
    } else {
      collections.at(c).for_each_member([&](NodeId id) {
        if (const NodeData* node = nodes.find(id)) file(id, node, node->member_pos);
      });
    }
  }
  return std::move(builder).finish();
}

// ---- Upkeep

void Database::unindex_member(const NodeData& node) {
  if (node.collection == kNoCollection) return;
  unindex_at(node, node.member_pos);
}

void Database::unindex_at(const NodeData& node, uint32_t slot) {
  absorb_field_index_images(collections.at(node.collection).hash, std::pair(node.id, slot));
  std::span<FieldOrderedIndex> group = btree_indexes.of_collection(collections.at(node.collection).hash);
  if (group.empty()) return;
  // The slot tables of large collections miss the cache; loading them all
  // at once overlaps those misses.
  for (const FieldOrderedIndex& entry : group) entry.index->prefetch_slot(slot);
  const MemberSlots slots = member_slots();
  std::string scratch;
  std::optional<std::string_view> text;
  bool read = false;
  for (FieldOrderedIndex& entry : group) {
    if (!entry.index->holds_slot(slot)) continue;
    // The key the node was filed under comes from its stored payload; when
    // that cannot be read, the index finds the id by its slot anyway.
    if (!read) {
      text = payloads.read_json_view(node.payload_offset, node.payload_len, scratch);
      read = true;
    }
    bool known = false;
    std::optional<IndexKey> hint = text ? key_in_text(*text, entry.field, known) : std::nullopt;
    entry.index->remove(known ? hint : std::nullopt, node.id, slot, slots);
  }
}

void Database::index_member(uint64_t collection_hash, NodeId id, uint32_t slot,
                            std::string_view stored) {
  absorb_field_index_images(collection_hash, std::pair(id, slot));
  std::span<FieldOrderedIndex> group = btree_indexes.of_collection(collection_hash);
  if (group.empty()) return;
  const MemberSlots slots = member_slots();
  std::optional<json::Value> parsed;  // only for a text the member walk cannot read
  for (FieldOrderedIndex& entry : group) {
    bool known = false;
    std::optional<IndexKey> key = key_in_text(stored, entry.field, known);
    if (!known) {
      if (!parsed) {
        Result<json::Value> value = json::parse(stored, kDocumentMaxDepth);
        // A text that does not parse is one a build leaves out.
        if (!value.ok()) return;
        parsed = std::move(value).value();
      }
      key = member_key(*parsed, entry.field);
    }
    if (key) entry.index->add(*key, id, slot, slots);
  }
}

void Database::refile_member(const NodeData& node, std::span<const std::string> fields,
                             std::string_view old_text, std::string_view new_text) {
  if (node.collection == kNoCollection) return;
  absorb_field_index_images(collections.at(node.collection).hash, std::pair(node.id, node.member_pos));
  const MemberSlots slots = member_slots();
  for (FieldOrderedIndex& entry : btree_indexes.of_collection(collections.at(node.collection).hash)) {
    if (std::find(fields.begin(), fields.end(), entry.field) == fields.end()) continue;
    bool known = false;
    std::optional<IndexKey> old_key = key_in_text(old_text, entry.field, known);
    if (entry.index->holds_slot(node.member_pos))
      entry.index->remove(known ? old_key : std::nullopt, node.id, node.member_pos, slots);
    std::optional<IndexKey> key = key_in_text(new_text, entry.field, known);
    if (!known) {
      Result<json::Value> value = json::parse(new_text, kDocumentMaxDepth);
      // A text that does not parse is one a build leaves out.
      key = value.ok() ? member_key(*value, entry.field) : std::nullopt;
    }
    if (key) entry.index->add(*key, node.id, node.member_pos, slots);
  }
}

void Database::squeeze_index_slots(uint32_t collection) {
  const Collection& c = collections.at(collection);
  for (FieldOrderedIndex& entry : btree_indexes.of_collection(c.hash)) entry.index->squeeze_slots(c.dead);
}

}  // namespace quendal
