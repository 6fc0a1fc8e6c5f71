// The lookups of the read view (see store_view.h): each answers from the
// in-memory stores and, while a paged handle has files mapped, hands the
// merge to the file layer.
#include "storage/store_view.h"

#include <algorithm>

#include "common/hash.h"
#include "storage/collections.h"
#include "storage/index/btree_indexes.h"
#include "storage/index/field_index.h"
#include "storage/index/field_index_files.h"
#include "storage/payload_store.h"

namespace quendal {

bool StoreView::contains_node(NodeId id) const {
  if (stores_.nodes->find(id)) return true;
  return files_ && files_->files_hold(id);
}

// The in-memory record is asked first and wins; the files are consulted only for an id that memory
// does not hold. Nullopt means that neither has the node.
std::optional<PayloadLocation> StoreView::payload_location(NodeId id) const {
  if (const NodeData* n = stores_.nodes->find(id)) return PayloadLocation{n->payload_offset, n->payload_len};
  if (!files_) return std::nullopt;
  return files_->paged_payload_location(id);
}

// Nullopt means the hash names no known collection, which differs from an empty list for a known
// collection without members. With files mapped, the file layer's list replaces the table's own
// instead of being appended to it.
std::optional<std::vector<NodeId>> StoreView::collection_members(uint64_t collection_hash) const {
  const CollectionTable& table = *stores_.collections;
  uint32_t index = table.find(collection_hash);
  if (index == kNoCollection) return std::nullopt;
  if (files_) return files_->paged_members(index);
  return table.at(index).live_members();
}

// kNoCollection is answered before the table is touched, since it is no valid index. With files
// mapped, the count is the size of the list collection_members returns, so the two agree.
uint64_t StoreView::member_count(uint32_t collection) const {
  if (collection == kNoCollection) return 0;
  if (files_) return files_->paged_members(collection).size();
  return stores_.collections->at(collection).live;
}

// The result runs parallel to `ids`: out[i] is the rank of ids[i]. An id not found in memory keeps
// the preset UINT64_MAX, so it sorts behind every ranked member.
std::vector<uint64_t> StoreView::member_ranks(std::span<const NodeId> ids) const {
  std::vector<uint64_t> out(ids.size(), UINT64_MAX);
  if (files_) {
    files_->paged_member_ranks(ids, out);
    return out;
  }
  for (size_t i = 0; i < ids.size(); ++i)
    if (const NodeData* n = stores_.nodes->find(ids[i])) out[i] = n->member_pos;
  return out;
}

// True only when it is known that no member has an odd key, so that building the slug from the key
// finds every match. Unchecked keys with no files to ask give false, because odd members cannot be
// ruled out.
bool StoreView::key_lookup_exact(uint32_t collection) const {
  const Collection& entry = stores_.collections->at(collection);
  if (!entry.odd_keys.empty()) return false;
  if (!entry.keys_unchecked) return true;
  return files_ && files_->filed_odd_keys(collection).empty();
}

// Returns a superset of the matches, in member order: every odd member is included whatever its
// key, so a caller still has to compare `_key`. Nullopt means the odd members are unknown and no
// candidate list would be complete.
std::optional<std::vector<NodeId>> StoreView::key_candidates(uint32_t collection,
                                                             std::span<const std::string> keys) const {
  std::optional<std::vector<NodeId>> odd = odd_key_members(collection);
  if (!odd) return std::nullopt;
  std::vector<NodeId> out = std::move(*odd);
  std::string slug = stores_.collections->at(collection).name + "/";
  const size_t prefix = slug.size();
  for (const std::string& key : keys) {
    // One buffer serves all keys: for collection "users" it is cut back to the 6 bytes of "users/"
    // and then extended, so key "u1" hashes "users/u1".
    slug.resize(prefix);
    slug += key;
    const NodeId id = seahash(slug);
    NodeRef node = resolve_node(id);
    // The id is only a hash of the slug, so the node must exist and belong to this collection
    // before it counts.
    if (node && node->collection == collection) out.push_back(id);
  }
  // A key given twice, or an odd member that is also found by its slug, would appear twice;
  // sorting by id makes duplicates adjacent for unique.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() < 2) return out;
  const std::vector<uint64_t> ranks = member_ranks(out);
  // Ranks are parallel to `out`, so positions are sorted rather than ids: ids {3, 7, 9} with ranks
  // {20, 5, 11} give order {1, 2, 0} and the result {7, 9, 3}.
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ranks[a] < ranks[b]; });
  std::vector<NodeId> sorted;
  sorted.reserve(out.size());
  for (size_t i : order) sorted.push_back(out[i]);
  return sorted;
}

// Merges the odd members noted in memory with those the files list, in ascending id order without
// duplicates. An empty list means there are none; nullopt means the keys are unchecked and no
// files can tell.
std::optional<std::vector<NodeId>> StoreView::odd_key_members(uint32_t collection) const {
  const Collection& entry = stores_.collections->at(collection);
  const std::vector<NodeId>* filed = nullptr;
  if (entry.keys_unchecked) {
    if (!files_) return std::nullopt;
    filed = &files_->filed_odd_keys(collection);
  }
  std::vector<NodeId> out;
  auto add = [&](NodeId id) {
    NodeRef node = resolve_node(id);
    // A listed id may no longer resolve, or may now belong to another collection; such entries are
    // dropped here.
    if (node && node->collection == collection) out.push_back(id);
  };
  for (NodeId id : entry.odd_keys) add(id);
  if (filed)
    for (NodeId id : *filed) add(id);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

size_t StoreView::node_count() const { return files_ ? files_->paged_node_count() : stores_.nodes->size(); }

std::optional<std::string_view> StoreView::collection_name(uint64_t collection_hash) const {
  const CollectionTable& table = *stores_.collections;
  uint32_t index = table.find(collection_hash);
  if (index == kNoCollection || !table.at(index).named) return std::nullopt;
  return std::string_view(table.at(index).name);
}

std::string_view StoreView::collection_of(const NodeData& node) const {
  if (node.collection == kNoCollection) return {};
  return stores_.collections->at(node.collection).name;
}

std::optional<uint64_t> StoreView::collection_hash_of(const NodeData& node) const {
  if (node.collection == kNoCollection) return std::nullopt;
  return stores_.collections->at(node.collection).hash;
}

std::vector<NodeId> StoreView::all_node_ids() const {
  if (files_) return files_->paged_node_ids();
  std::vector<NodeId> out;
  out.reserve(stores_.nodes->size());
  for (const NodeData& n : stores_.nodes->records()) out.push_back(n.id);
  return out;
}

std::optional<json::Value> StoreView::read_node_value(NodeId id) const {
  std::optional<PayloadLocation> at = payload_location(id);
  if (!at) return std::nullopt;
  return stores_.payloads->read_value(at->offset, at->length);
}

// Returns a copy because the slug may be owned by the local `n`, and a view of it would dangle
// after the return.
std::optional<std::string> StoreView::node_slug(NodeId id) const {
  NodeRef n = resolve_node(id);
  if (!n) return std::nullopt;
  return std::string(slug_of(n));
}

std::string_view StoreView::slug_of(const NodeRef& node) const {
  return node.is_owned() ? node.owned_slug() : slug_of(*node);
}

std::string_view StoreView::slug_of(const NodeData& record) const {
  return stores_.nodes->slug(record, stores_.payloads->memory());
}

// A missing node is a success holding nullopt; only a node whose payload cannot be read is an
// error.
Result<std::optional<std::string>> StoreView::read_payload_text(std::string_view slug) const {
  std::optional<PayloadLocation> at = payload_location(seahash(slug));
  if (!at) return std::optional<std::string>();
  std::optional<std::string> text = stores_.payloads->read_json_text(at->offset, at->length);
  if (!text) return make_error("cannot read the payload of '" + std::string(slug) + "'");
  return text;
}

uint64_t StoreView::edge_count() const {
  return files_ ? files_->paged_edge_count() : stores_.edges->edge_count();
}

std::optional<json::Object> StoreView::edge_attributes(const AdjEntry& entry) const {
  // An entry of the files carries its attribute index; only mapped files
  // hand such entries out.
  if (entry.meta_id != NO_META && !is_memory_meta(entry.meta_id)) {
    if (!files_) return std::nullopt;
    // The flag bit is cleared to leave the plain index into the files' attributes.
    return files_->paged_edge_attributes(entry.meta_id & ~PAGED_META_BIT);
  }
  return stores_.edges->attributes(entry);
}

// A `type_hash` of 0 accepts any type, and the first matching edge in adjacency order wins. An
// unknown type name becomes an empty string and missing attributes an empty object, so nullopt
// always means no such edge.
std::optional<std::pair<std::string, json::Value>> StoreView::edge_type_between(NodeId from, NodeId to,
                                                                                uint64_t type_hash) const {
  AdjView out = out_edges(from);
  if (!out) return std::nullopt;
  for (const AdjEntry& e : *out) {
    if (e.peer != to || (type_hash != 0 && e.type_hash != type_hash)) continue;
    const std::string* name = stores_.edges->type_name(e.type_hash);
    std::optional<json::Object> attrs = edge_attributes(e);
    return std::make_pair(name ? *name : std::string(),
                          json::Value(attrs ? std::move(*attrs) : json::Object()));
  }
  return std::nullopt;
}

// The in-memory index takes precedence over a mapped index file for the same field; an empty
// reference means neither exists.
FieldIndexRef StoreView::find_field_index(uint64_t collection_hash, std::string_view field) const {
  if (const OrderedIndex* index = stores_.btree_indexes->find(collection_hash, field)) return FieldIndexRef(index);
  if (const FieldIndexFile* file = stores_.field_index_files->find(collection_hash, field))
    return FieldIndexRef(file);
  return FieldIndexRef();
}

// A field with no recorded metric is treated as cosine.
VectorMetric StoreView::hnsw_metric(std::string_view field) const {
  auto it = stores_.hnsw_metrics->find(field);
  return it == stores_.hnsw_metrics->end() ? VectorMetric::Cosine : it->second;
}

}  // namespace quendal
