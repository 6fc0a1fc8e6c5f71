// Database::insert_rows, the store of a multi-row INSERT: every row is
// prepared (checked, stamped, written as text) before anything changes,
// then the rows go to the log as one batch, to the payload store as one
// write, and into memory row by row.
//
// The documents come parsed from the statement, so each is serialised
// once and never parsed again. An id new to the database joins its
// collection's member list without a search. A node that existed keeps
// its place in its collection's list when it stays there (its keys follow
// its new document), and leaves list and keys when its collection changes,
// as a put moves it.
#include <algorithm>

#include "common/hash.h"
#include "common/json_writer.h"
#include "geo/geojson.h"
#include "lib/database.h"
#include "lib/text_indexes.h"
#include "storage/collections.h"
#include "storage/json_surgery.h"
#include "storage/payload_store.h"
#include "storage/slug_key.h"

namespace quendal {

struct Database::RowPlan {
  NodeId id;
  std::string slug;
  std::string text;
  std::optional<std::string> collection;
  std::optional<SpatialMeta> spatial;
  bool odd_key = false;
};

namespace {

// The `_created_unix` of the node's stored payload, of whatever JSON kind;
// none when the payload cannot be read or has none.
std::optional<json::Value> stored_created(const PayloadStore& payloads, const NodeData& node) {
  std::string scratch;
  std::optional<std::string_view> text = payloads.read_json_view(node.payload_offset, node.payload_len, scratch);
  if (!text) return std::nullopt;
  static constexpr std::string_view kName = "_created_unix";
  json::Object found = json_field_span(*text, std::span<const std::string_view>(&kName, 1));
  auto it = found.find(kName);
  if (it == found.end()) return std::nullopt;
  return std::move(it->second);
}

Error collision(std::string_view slug, std::string_view existing, NodeId id) {
  return make_error("hash collision: '" + std::string(slug) + "' and existing '" + std::string(existing) +
                    "' both hash to " + std::to_string(id));
}

// Two rows of the statement whose different slugs share an id: refused
// with the first such pair in row order. The ids are sorted (with their
// row numbers) rather than hashed: no allocation per row.
template <typename Plan>
Status check_own_ids(const std::vector<Plan>& plans) {
  std::vector<std::pair<NodeId, uint32_t>> order(plans.size());
  for (uint32_t i = 0; i < plans.size(); ++i) order[i] = {plans[i].id, i};
  std::sort(order.begin(), order.end());
  std::optional<std::pair<uint32_t, uint32_t>> first;  // (earlier row, later row)
  for (size_t i = 1; i < order.size(); ++i) {
    if (order[i].first != order[i - 1].first) continue;
    const Plan& a = plans[order[i - 1].second];
    const Plan& b = plans[order[i].second];
    if (a.slug == b.slug) continue;
    std::pair<uint32_t, uint32_t> pair{order[i - 1].second, order[i].second};
    if (!first || pair.second < first->second) first = pair;
  }
  if (!first) return {};
  return collision(plans[first->second].slug, plans[first->first].slug, plans[first->second].id);
}

}  // namespace

Result<uint64_t> Database::insert_rows(std::vector<std::pair<std::string, json::Value>> rows) {
  if (rows.empty()) return uint64_t{0};
  check_writable();
  const json::Value now(static_cast<long long>(put_time_ms()));

  // Preparation: nothing is logged or stored until every row passed.
  std::vector<RowPlan> plans;
  plans.reserve(rows.size());
  for (auto& [slug, doc] : rows) {
    const NodeId id = TEST_row_id ? TEST_row_id(slug) : seahash(slug);
    NodeRef old = resolve_node(id);
    if (old && slug_of(old) != slug) return collision(slug, slug_of(old), id);
    std::optional<json::Value> created = old ? stored_created(payloads, *old) : std::nullopt;
    if (!doc.is_object()) return make_error("payload must be a JSON object");
    json::Object& members = doc.as_object();
    if (!members.contains("_id")) members.insert_or_assign("_id", json::Value(slug));
    if (!members.contains("_key")) members.insert_or_assign("_key", json::Value(slug_key(slug)));
    if (created) members.insert_or_assign("_created_unix", std::move(*created));
    else if (!members.contains("_created_unix")) members.insert_or_assign("_created_unix", now);
    members.insert_or_assign("_updated_unix", now);

    RowPlan plan{id, slug, json::to_string(doc), std::nullopt, spatial_meta_of_payload(doc), false};
    QD_TRY(check_payload_length(plan.text.size()));
    const json::Value* c = doc.find("_collection");
    if (c && c->is_string() && !c->as_string().empty()) {
      plan.collection = c->as_string();
      const json::Value* key = doc.find("_key");
      plan.odd_key = is_odd_key(slug, *plan.collection,
                                key && key->is_string() ? std::optional<std::string_view>(key->as_string())
                                                        : std::nullopt);
    }
    plans.push_back(std::move(plan));
  }

  QD_TRY(check_own_ids(plans));
  // A paged handle loads its files when its overlay cannot take a row.
  for (const RowPlan& p : plans) QD_TRY(ready_for_put(p.id, p.collection));

  // The log, as one batch, before anything is stored.
  if (wal_writer_) {
    std::vector<WalEntry> entries;
    entries.reserve(plans.size());
    for (const RowPlan& p : plans) entries.push_back(WalPut{p.slug, p.text});
    QD_TRY(append_wal_batch(entries));
    if (!bulk) sync_wal();
  }

  std::vector<std::string_view> texts;
  texts.reserve(plans.size());
  for (const RowPlan& p : plans) texts.push_back(p.text);
  std::vector<PayloadLocation> at = payloads.append_batch(texts);
  for (size_t i = 0; i < plans.size(); ++i) commit_row(plans[i], at[i]);

  if (!defer_upkeep) flush_deferred_index_work();
  if (!bulk) after_write();
  return static_cast<uint64_t>(plans.size());
}

void Database::commit_row(const RowPlan& row, PayloadLocation at) {
  NodeData* node = nodes.find(row.id);
  const uint32_t target = row.collection ? collection_index(*row.collection) : kNoCollection;
  bool text_upkeep_due = text_ && !text_->empty();
  std::string old_collection;
  std::optional<std::string> old_text;
  if (text_upkeep_due) read_old_text(row.id, node, old_collection, old_text);
  bool stays = node && node->collection != kNoCollection && node->collection == target;
  if (node && node->collection != kNoCollection) {
    // The keys of the old document go; a node that moves leaves its list.
    unindex_member(*node);
    collections.at(node->collection).odd_keys.erase(row.id);
    if (!stays) leave_collection(node->collection, node->member_pos);
  }
  if (!node) {
    // A paged handle's files' record leaves the field indexes first.
    if (deferred_topology()) unindex_filed(row.id);
    node = &nodes.insert_placed(row.id, row.slug, at, row.text, payloads.memory());
    forget_removal(row.id);
  } else {
    nodes.place(*node, row.slug, at, row.text, payloads.memory());
  }
  if (target != kNoCollection) {
    if (!stays) {
      node->member_pos = collections.join(target, row.id);
      node->collection = target;
    }
    if (row.odd_key) collections.at(target).odd_keys.insert(row.id);
  } else {
    node->collection = kNoCollection;
    node->member_pos = 0;
  }
  if (target != kNoCollection) index_member(collections.at(target).hash, row.id, node->member_pos, row.text);
  update_spatial(row.id, row.spatial);
  if (text_upkeep_due)
    text_upkeep(row.id, old_collection, old_text, row.collection ? *row.collection : std::string_view(), row.text);
  drop_member_lists();
}

}  // namespace quendal
