// Put and remove. A put is planned first, without touching anything: the
// checks that can refuse it and the stamped text it will store. Only a
// plan that passed every check is committed, so a refused put leaves
// memory exactly as it was.
#include <string>

#include "common/hash.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "lib/database.h"
#include "lib/json_surgery.h"
#include "lib/slug_key.h"

namespace quendal {

struct Database::PutPlan {
  NodeId id;
  std::string_view slug;
  std::string stored;                         // the text with its system members
  std::optional<std::string_view> collection;  // the payload's string `_collection`
};

namespace {

// The `_created_unix` of a stored payload when it is an integer that fits
// a signed 64-bit number.
std::optional<int64_t> stored_created_unix(const PayloadStore& payloads, const NodeData& old) {
  std::optional<std::string> text = payloads.read_json_text(old.payload_offset, old.payload_len);
  if (!text) return std::nullopt;
  static constexpr std::string_view kName = "_created_unix";
  json::Object found = json_field_span(*text, std::span<const std::string_view>(&kName, 1));
  auto it = found.find(kName);
  if (it == found.end() || !it->second.is_integer()) return std::nullopt;
  return it->second.as_i64();
}

std::string json_string(std::string_view s) {
  std::string out;
  json::write_string(s, out);
  return out;
}

}  // namespace

Result<NodeId> Database::put(std::string_view slug, std::string_view text) {
  QD_ASSIGN_OR_RETURN(json::Value value, json::parse(text, kDocumentMaxDepth));
  Result<PutPlan> plan = plan_put(slug, text, value, put_time_ms());
  // A payload too long to address is refused before it reaches the log;
  // the other refusals are logged, and a replay refuses them again.
  if (plan.ok()) QD_TRY(check_payload_length(plan->stored.size()));
  wal_append(WalPut{slug, text});
  if (!plan.ok()) return std::move(plan).error();
  commit_put(*plan, value);
  after_write();
  return plan->id;
}

Result<NodeId> Database::apply_put(std::string_view slug, std::string_view text,
                                   const json::Value& value, int64_t now_ms) {
  QD_ASSIGN_OR_RETURN(PutPlan plan, plan_put(slug, text, value, now_ms));
  QD_TRY(check_payload_length(plan.stored.size()));
  commit_put(plan, value);
  return plan.id;
}

Status Database::check_payload_length(size_t length) const {
  if (length > payload_len_limit)
    return make_error("payload too large (limit " + std::to_string(payload_len_limit) + " bytes)");
  return {};
}

Result<Database::PutPlan> Database::plan_put(std::string_view slug, std::string_view text,
                                             const json::Value& value, int64_t now_ms) const {
  const NodeId id = seahash(slug);
  if (!value.is_object()) return make_error("payload must be a JSON object");
  const NodeData* old = resolve_node(id);
  if (old && old->slug() != slug) {
    return make_error("hash collision: '" + std::string(slug) + "' and existing '" +
                      std::string(old->slug()) + "' both hash to " + std::to_string(id) +
                      "; refusing to overwrite (rename one key)");
  }

  // System members, tested in the parsed value; each is spliced in after
  // the previous one, so added members appear in this order.
  std::string updated = format_i64(now_ms);
  std::string created, quoted_slug, quoted_key;
  FieldSplice splices[4];
  size_t n = 0;
  splices[n++] = {"_updated_unix", updated};
  if (!value.find("_created_unix")) {
    std::optional<int64_t> kept = old ? stored_created_unix(payloads, *old) : std::nullopt;
    created = format_i64(kept.value_or(now_ms));
    splices[n++] = {"_created_unix", created};
  }
  if (!value.find("_id")) {
    quoted_slug = json_string(slug);
    splices[n++] = {"_id", quoted_slug};
  }
  if (!value.find("_key")) {
    quoted_key = json_string(slug_key(slug));
    splices[n++] = {"_key", quoted_key};
  }
  std::optional<std::string> stamped =
      json_splice_fields(text, std::span<const FieldSplice>(splices, n));

  PutPlan plan{id, slug, stamped ? std::move(*stamped) : std::string(text), std::nullopt};
  // An empty name is no collection, as a node without one has an empty name.
  if (const json::Value* c = value.find("_collection"); c && c->is_string() && !c->as_string().empty())
    plan.collection = c->as_string();
  return plan;
}

void Database::leave_collection(uint32_t collection, uint32_t pos) {
  if (!collections.leave(collection, pos)) return;
  squeeze_index_slots(collection);
  collections.compact(collection, nodes);
}

void Database::commit_put(const PutPlan& plan, const json::Value& value) {
  // Leave the old collection and its indexes, even to rejoin the same one:
  // a replaced node moves to the end of its collection's list and of its
  // key's lists.
  if (NodeData* old = nodes.find(plan.id); old && old->collection != kNoCollection) {
    unindex_member(*old);
    leave_collection(old->collection, old->member_pos);
  }

  uint32_t collection = kNoCollection;
  uint32_t member_pos = 0;
  if (plan.collection) {
    collection = collections.intern(seahash(*plan.collection), *plan.collection);
    member_pos = collections.join(collection, plan.id);
  }

  PayloadLocation at = payloads.append(plan.stored);
  NodeData* node = nodes.find(plan.id);
  if (!node) node = &nodes.insert(plan.id, plan.slug);
  node->collection = collection;
  node->member_pos = member_pos;
  node->payload_offset = at.offset;
  node->payload_len = at.length;
  if (collection != kNoCollection)
    index_member(collections.at(collection).hash, plan.id, member_pos, value, plan.stored);
}

void Database::remove(std::string_view slug) {
  const NodeId id = seahash(slug);
  NodeData removed;
  if (!nodes.take(id, removed)) return;
  if (removed.collection != kNoCollection) {
    unindex_member(removed);
    leave_collection(removed.collection, removed.member_pos);
    // The name goes with the last member; the empty list stays.
    Collection& c = collections.at(removed.collection);
    if (c.live == 0) c.named = false;
  }
  edges.remove_node(id);
  for (auto& [field, store] : vectors) store.erase(id);
}

}  // namespace quendal
