// Put and remove. A put is planned first, without touching anything: the
// checks that can refuse it and the stamped text it will store. Only a
// plan that passed every check is committed, so a refused put leaves
// memory exactly as it was.
//
// Stamping needs only a few facts about the payload's top level (is it an
// object, which system members it has, its collection), so put reads them
// with a validating pass instead of building the document's value: no tree
// to allocate and free. The quick scan settles most payloads in one tight
// pass; whatever it leaves in doubt (an error, an escaped name or system
// value, an unusual number) goes through the JSON reader, which gives the
// verdict and the exact error. The log replay may hand over a parsed
// value, and the facts are read from that.
#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstring>
#include <functional>
#include <string>

#include "common/hash.h"
#include "common/json_quick_scan.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "geo/geojson.h"
#include "lib/database.h"
#include "lib/text_indexes.h"
#include "storage/collections.h"
#include "storage/json_surgery.h"
#include "storage/payload_store.h"
#include "storage/slug_key.h"
#include "vector/hnsw_graph.h"
#include "vector/vector_store.h"

namespace quendal {

struct Database::PayloadFacts {
  bool is_object = false;
  bool has_created_unix = false;
  bool has_id = false;
  bool has_key = false;
  // The top-level `_key` when it is a string.
  std::optional<std::string> key;
  // The top-level `_collection` when it is a non-empty string; an empty
  // name is no collection, as a node without one has an empty name.
  std::optional<std::string> collection;
  // Positions in the text, known when the facts were read from it: the
  // top-level '}', and the value of a top-level `_updated_unix`.
  bool located = false;
  bool holds_members = false;
  size_t close = 0;
  size_t updated_begin = std::string_view::npos;
  size_t updated_end = 0;
  // Every top-level name was read and none came twice (NodeData's
  // distinct_names); false when not known.
  bool distinct_names = false;
  // Some top-level value is an object, so the payload may hold a
  // geometry; true when not known.
  bool may_hold_geometry = true;
};

struct Database::PutPlan {
  NodeId id;
  std::string_view slug;
  // The text with its system members; views the caller's text, the
  // database's stamp buffer or the payload store's free room (see
  // in_store_room), so it lives until the next put.
  std::string_view stored;
  // The stored text was written at the payload store's end and is stored
  // by appending it where it lies.
  bool in_store_room = false;
  // The collection's name; views the facts the plan was made from.
  std::optional<std::string_view> collection;
  // Whether the node is one of its collection's odd_keys.
  bool odd_key = false;
  bool distinct_names = false;
};

namespace {

// The system members a put reads or stamps. Most names do not start with
// '_', so the first byte settles them.
enum class SystemName { None, Collection, Key, Id, CreatedUnix, UpdatedUnix };

SystemName system_name(std::string_view name) {
  if (name.size() < 3 || name[0] != '_') return SystemName::None;
  switch (name.size()) {
    case 3: return name == "_id" ? SystemName::Id : SystemName::None;
    case 4: return name == "_key" ? SystemName::Key : SystemName::None;
    case 11: return name == "_collection" ? SystemName::Collection : SystemName::None;
    case 13:
      if (name == "_created_unix") return SystemName::CreatedUnix;
      return name == "_updated_unix" ? SystemName::UpdatedUnix : SystemName::None;
    default: return SystemName::None;
  }
}

void note_member(Database::PayloadFacts& facts, SystemName name) {
  switch (name) {
    case SystemName::CreatedUnix: facts.has_created_unix = true; break;
    case SystemName::Id: facts.has_id = true; break;
    case SystemName::Key: facts.has_key = true; break;
    case SystemName::None:
    case SystemName::Collection:
    case SystemName::UpdatedUnix: break;
  }
}

void note_key(Database::PayloadFacts& facts, const json::Value& value) {
  if (value.is_string()) facts.key = value.as_string();
  else facts.key.reset();
}

void note_collection(Database::PayloadFacts& facts, const json::Value& value) {
  if (value.is_string() && !value.as_string().empty()) facts.collection = value.as_string();
  else facts.collection.reset();
}

Database::PayloadFacts facts_of(const json::Value& value) {
  Database::PayloadFacts facts;
  if (!value.is_object()) return facts;
  facts.is_object = true;
  for (const auto& [name, member] : value.as_object()) {
    const SystemName system = system_name(name);
    note_member(facts, system);
    if (system == SystemName::Collection) note_collection(facts, member);
    if (system == SystemName::Key) note_key(facts, member);
  }
  return facts;
}

// A quick hash of a member name: its length and first and last eight
// bytes, read as whole words (overlapping in a short name) so that a name
// costs a few instructions and no call. Longer names that agree there
// collide, which only marks the payload as not known to have distinct
// names.
uint64_t name_hash(std::string_view name) {
  const size_t n = name.size();
  const char* p = name.data();
  uint64_t head = 0, tail = 0;
  if (n >= 8) {
    std::memcpy(&head, p, 8);
    std::memcpy(&tail, p + n - 8, 8);
  } else if (n >= 4) {
    uint32_t first, last;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    head = first | (uint64_t{last} << 32);
  } else if (n > 0) {
    auto byte = [&](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
    head = byte(0) | (byte(n / 2) << 8) | (byte(n - 1) << 16);
  }
  return (head * 0x9E3779B97F4A7C15ull) ^ ((tail + n) * 0xC2B2AE3D27D4EB4Full);
}

// The hashes of the top-level names a validating pass has read, to tell
// whether any name came twice. A hash match counts as a repeat (a false
// one only costs scans their early stop), and so does a text with more
// names than the table holds.
class NameHashes {
 public:
  void add(std::string_view name) {
    if (count_ == kMax) {
      repeat_ = true;
      return;
    }
    const uint64_t h = name_hash(name);
    for (size_t i = 0; i < count_; ++i) repeat_ |= hashes_[i] == h;
    hashes_[count_++] = h;
  }
  bool distinct() const { return !repeat_; }

 private:
  static constexpr size_t kMax = 32;
  uint64_t hashes_[kMax];
  size_t count_ = 0;
  bool repeat_ = false;
};

// Validates the whole text exactly as json::parse does (same reader, same
// errors) while reading only the top-level facts. A repeated member name
// counts by its last occurrence, as the parsed value would keep it.
Status scan_payload(std::string_view text, Database::PayloadFacts& facts) {
  json::Reader r(text, kDocumentMaxDepth);
  facts = {};
  if (r.peek() != '{') {
    QD_TRY(r.skip_value());
    QD_TRY(r.finish());
    return {};
  }
  facts.is_object = true;
  QD_TRY(r.enter());
  r.bump();
  NameHashes names;
  std::string scratch;
  facts.may_hold_geometry = false;
  for (bool first = true;; first = false) {
    QD_ASSIGN_OR_RETURN(bool more, r.next_member(first));
    if (!more) break;
    facts.holds_members = true;
    QD_ASSIGN_OR_RETURN(std::string_view name, r.member_name_view(scratch));
    names.add(name);
    const SystemName system = system_name(name);
    note_member(facts, system);
    const int lead = r.peek();  // to the value's first byte
    const size_t begin = r.position();
    facts.may_hold_geometry |= lead == '{';
    if (system == SystemName::Collection && lead == '"') {
      // A string is read straight into the fact; any other value is
      // checked and means no collection.
      if (!facts.collection) facts.collection.emplace();
      QD_TRY(r.string_into(*facts.collection));
      if (facts.collection->empty()) facts.collection.reset();
    } else if (system == SystemName::Collection) {
      QD_TRY(r.skip_value());
      facts.collection.reset();
    } else if (system == SystemName::Key) {
      QD_ASSIGN_OR_RETURN(json::Value value, r.value());
      note_key(facts, value);
    } else {
      QD_TRY(r.skip_value());
    }
    if (system == SystemName::UpdatedUnix) {
      facts.updated_begin = begin;
      facts.updated_end = r.position();
    }
  }
  facts.close = r.position() - 1;  // next_member consumed the '}'
  r.leave();
  QD_TRY(r.finish());
  facts.located = true;
  facts.distinct_names = names.distinct();
  return {};
}

// The facts the quick scan settles, into `facts`; false where it is in
// doubt. Only
// the values of `_collection` and `_key` are read, and only when they are
// strings without escapes; any other `_key` value only clears the key, as
// it would in scan_payload. A repeated name counts by its last occurrence.
bool quick_payload_facts(std::string_view text, Database::PayloadFacts& facts) {
  json::QuickObjectScan scan(text, kDocumentMaxDepth);
  facts = {};
  facts.is_object = true;
  facts.may_hold_geometry = false;
  NameHashes names;
  json::QuickMember m;
  while (true) {
    switch (scan.next(m)) {
      case json::QuickObjectScan::Step::Member: break;
      case json::QuickObjectScan::Step::End:
        facts.close = scan.close();
        facts.located = true;
        facts.distinct_names = names.distinct();
        return true;
      case json::QuickObjectScan::Step::Doubt: return false;
    }
    facts.holds_members = true;
    names.add(m.name);
    const SystemName system = system_name(m.name);
    note_member(facts, system);
    const char lead = text[m.value_begin];
    facts.may_hold_geometry |= lead == '{';
    const bool string = lead == '"';
    if (string && !m.plain_string && (system == SystemName::Collection || system == SystemName::Key))
      return false;
    const std::string_view inner =
        string ? text.substr(m.value_begin + 1, m.value_end - m.value_begin - 2) : std::string_view();
    if (system == SystemName::Collection) {
      if (inner.empty()) facts.collection.reset();
      else facts.collection.emplace(inner);
    } else if (system == SystemName::Key) {
      if (string) facts.key.emplace(inner);
      else facts.key.reset();
    } else if (system == SystemName::UpdatedUnix) {
      facts.updated_begin = m.value_begin;
      facts.updated_end = m.value_end;
    }
  }
}

// The payload's facts: by the quick scan (when `quick`), or by the reader
// where it is in doubt, so that every verdict and error is the reader's.
// They are read in place: the facts are handed on by reference, never
// moved or copied.
Status read_payload_facts(std::string_view text, bool quick, Database::PayloadFacts& facts) {
  if (quick && quick_payload_facts(text, facts)) return {};
  return scan_payload(text, facts);
}

// The `_created_unix` of a stored payload when it is an integer that fits
// a signed 64-bit number.
std::optional<int64_t> stored_created_unix(const PayloadStore& payloads, const NodeData& old) {
  std::string scratch;
  std::optional<std::string_view> text =
      payloads.read_json_view(old.payload_offset, old.payload_len, scratch);
  if (!text) return std::nullopt;
  static constexpr std::string_view kName = "_created_unix";
  json::Object found = json_field_span(*text, std::span<const std::string_view>(&kName, 1));
  auto it = found.find(kName);
  if (it == found.end() || !it->second.is_integer()) return std::nullopt;
  return it->second.as_i64();
}

// The decimal text of v, written into buf.
std::string_view decimal(int64_t v, char (&buf)[24]) {
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string_view(buf, static_cast<size_t>(r.ptr - buf));
}

// The spatial summary of a payload text. A geometry is the value of a
// top-level member, an object naming its "coordinates": a text without an
// object value at the top level, or that names no "coordinates" member
// (and escapes no character that could spell one), holds none, so it is
// not parsed.
std::optional<SpatialMeta> spatial_meta_of_text(std::string_view text, const Database::PayloadFacts& facts) {
  if (!facts.may_hold_geometry) return std::nullopt;
  if (text.find("coordinates") == std::string_view::npos && text.find("\\u") == std::string_view::npos)
    return std::nullopt;
  Result<json::Value> value = json::parse(text, kDocumentMaxDepth);
  if (!value.ok()) return std::nullopt;
  return spatial_meta_of_payload(*value);
}

// The JSON string of s, into out.
void json_string_into(std::string_view s, std::string& out) {
  out.clear();
  json::write_string(s, out);
}

}  // namespace

Result<NodeId> Database::put(std::string_view slug, std::string_view text) {
  return put_node(seahash(slug), slug, text);
}

Result<NodeId> Database::put_node(NodeId id, std::string_view slug, std::string_view text) {
  check_writable();
  PayloadFacts facts;
  QD_TRY(read_payload_facts(text, !TEST_facts_by_reader, facts));
  // The checkpoint's files hold a collection name in at most 65535 bytes.
  if (facts.collection && facts.collection->size() > 0xFFFF)
    return make_error("collection name too long (limit 65535 bytes)");
  QD_TRY(ready_for_put(id, facts.collection));
  Result<PutPlan> plan = plan_put(id, slug, text, facts, put_time_ms());
  // A payload too long to address is refused before it reaches the log;
  // the other refusals are logged, and a replay refuses them again. The
  // log holds the stored text, stamps included, so that a replay stores
  // exactly the same bytes.
  if (plan.ok()) QD_TRY(check_payload_length(plan->stored.size()));
  QD_TRY(wal_append(WalPut{slug, plan.ok() ? plan->stored : text}));
  if (!plan.ok()) return std::move(plan).error();
  commit_put(*plan, spatial_meta_of_text(text, facts));
  after_write();
  return plan->id;
}

Status Database::put_sequence(std::span<const std::pair<std::string_view, std::string_view>> pairs) {
  // Three stages, each one step of a lookup's chain of dependent misses:
  // the probe slot, then the record it names, then the record's slug and
  // payload (read by the collision check and the creation-time carry).
  constexpr size_t kSlotAhead = 12, kRecordAhead = 6, kPayloadAhead = 3;
  std::vector<NodeId> ids(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) ids[i] = seahash(pairs[i].first);
  // Room for every key of the batch up front (keys already stored make
  // this an over-estimate, never a wrong one), so the map grows once.
  nodes.reserve(nodes.size() + pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i + kSlotAhead < pairs.size()) nodes.prefetch_slot(ids[i + kSlotAhead]);
    if (i + kRecordAhead < pairs.size()) nodes.prefetch_record(ids[i + kRecordAhead]);
    if (i + kPayloadAhead < pairs.size()) {
      if (const NodeData* n = nodes.find(ids[i + kPayloadAhead])) {
        if (n->slug_in_text) payloads.prefetch(n->payload_offset + n->slug_at);
        payloads.prefetch(n->payload_offset);
      }
    }
    QD_TRY(put_node(ids[i], pairs[i].first, pairs[i].second));
    // A batch that puts over the same nodes leaves dead bytes as it goes.
    reclaim_payloads_when_due();
  }
  return {};
}

Result<NodeId> Database::apply_put(std::string_view slug, std::string_view text,
                                   const json::Value& value, int64_t now_ms) {
  const PayloadFacts facts = facts_of(value);
  QD_TRY(ready_for_put(seahash(slug), facts.collection));
  QD_ASSIGN_OR_RETURN(PutPlan plan, plan_put(seahash(slug), slug, text, facts, now_ms));
  QD_TRY(check_payload_length(plan.stored.size()));
  commit_put(plan, spatial_meta_of_payload(value));
  return plan.id;
}

Result<NodeId> Database::apply_logged_put(std::string_view slug, std::string_view text) {
  // The facts come from the validating pass, as for a live put: replay
  // builds no value for a document.
  PayloadFacts facts;
  QD_TRY(read_payload_facts(text, !TEST_facts_by_reader, facts));
  int64_t now = 0;
  bool stamped = false;
  if (facts.located && facts.updated_begin != std::string_view::npos) {
    std::string_view v = text.substr(facts.updated_begin, facts.updated_end - facts.updated_begin);
    auto r = std::from_chars(v.data(), v.data() + v.size(), now);
    stamped = r.ec == std::errc() && r.ptr == v.data() + v.size();
  }
  if (!stamped) now = put_time_ms();
  QD_TRY(ready_for_put(seahash(slug), facts.collection));
  QD_ASSIGN_OR_RETURN(PutPlan plan, plan_put(seahash(slug), slug, text, facts, now));
  QD_TRY(check_payload_length(plan.stored.size()));
  commit_put(plan, spatial_meta_of_text(plan.stored, facts));
  return plan.id;
}

Status Database::ready_for_logged_put(std::string_view slug, std::string_view text) {
  if (!deferred_topology()) return {};
  PayloadFacts facts;
  if (!read_payload_facts(text, !TEST_facts_by_reader, facts).ok()) return {};
  return ready_for_put(seahash(slug), facts.collection);
}

Status Database::check_payload_length(size_t length) const {
  if (length > TEST_payload_len_limit)
    return make_error("payload too large (limit " + std::to_string(TEST_payload_len_limit) + " bytes)");
  return {};
}

Result<Database::PutPlan> Database::plan_put(NodeId id, std::string_view slug, std::string_view text,
                                             const PayloadFacts& facts, int64_t now_ms) {
  if (!facts.is_object) return make_error("payload must be a JSON object");
  NodeRef old = resolve_node(id);
  if (old && slug_of(old) != slug) {
    return make_error("hash collision: '" + std::string(slug) + "' and existing '" +
                      std::string(slug_of(old)) + "' both hash to " + std::to_string(id) +
                      "; refusing to overwrite (rename one key)");
  }

  // System members, tested in the payload's value; each is spliced in after
  // the previous one, so added members appear in this order.
  char created[24];
  std::string quoted_slug, quoted_key;
  FieldSplice splices[4];
  size_t n = 0;
  const std::string_view now_text = stamp_text(now_ms);
  splices[n++] = {"_updated_unix", now_text};
  if (!facts.has_created_unix) {
    std::optional<int64_t> kept = old ? stored_created_unix(payloads, *old) : std::nullopt;
    splices[n++] = {"_created_unix", kept ? decimal(*kept, created) : now_text};
  }
  // A slug that needs no escape is written as it is, and so is its `_key`,
  // a part of it.
  const bool plain_slug = (facts.has_id && facts.has_key) || json::is_plain_string(slug);
  if (!facts.has_id) {
    if (plain_slug) {
      splices[n++] = {"_id", slug, true};
    } else {
      json_string_into(slug, quoted_slug);
      splices[n++] = {"_id", quoted_slug};
    }
  }
  if (!facts.has_key) {
    if (plain_slug) {
      splices[n++] = {"_key", slug_key(slug), true};
    } else {
      json_string_into(slug_key(slug), quoted_key);
      splices[n++] = {"_key", quoted_key};
    }
  }
  std::span<const FieldSplice> members(splices, n);
  std::string_view stored = text;
  bool in_store_room = false;
  if (facts.located) {
    // Only _updated_unix can be present: the others are spliced only when
    // absent.
    splices[0].found_begin = facts.updated_begin;
    splices[0].found_end = facts.updated_end;
    const size_t size = json_splice_known_size(text, members, facts.close, facts.holds_members);
    if (char* room = payloads.append_room(size)) {
      json_splice_known_into(text, members, facts.close, facts.holds_members, room);
      stored = std::string_view(room, size);
      in_store_room = true;
    } else {
      json_splice_known(text, members, facts.close, facts.holds_members, stamp_buffer_);
      stored = stamp_buffer_;
    }
  } else if (std::optional<std::string> stamped = json_splice_fields(text, members)) {
    stamp_buffer_ = std::move(*stamped);
    stored = stamp_buffer_;
  }
  bool odd = false;
  if (facts.collection) {
    std::optional<std::string_view> key = slug_key(slug);
    if (facts.has_key) key = facts.key ? std::optional<std::string_view>(*facts.key) : std::nullopt;
    odd = is_odd_key(slug, *facts.collection, key);
  }
  // The spliced members are only ever absent ones (or _updated_unix in
  // place), so distinct names stay distinct.
  return PutPlan{id, slug, stored, in_store_room, facts.collection, odd, facts.distinct_names};
}

std::string_view Database::stamp_text(int64_t now_ms) const {
  if (now_ms != stamp_text_ms_) {
    char buf[24];
    stamp_text_.assign(decimal(now_ms, buf));
    stamp_text_ms_ = now_ms;
  }
  return stamp_text_;
}

uint32_t Database::collection_index(std::string_view name) {
  // Consecutive puts mostly name the same collection; the last one found is
  // tried before hashing the name.
  if (last_collection_ != kNoCollection) {
    const Collection& c = collections.at(last_collection_);
    if (c.named && c.name == name) return last_collection_;
  }
  last_collection_ = collections.intern(seahash(name), name);
  return last_collection_;
}

void Database::leave_collection(uint32_t collection, uint32_t pos) {
  if (!collections.leave(collection, pos)) return;
  squeeze_index_slots(collection);
  collections.compact(collection, nodes);
}

void Database::commit_put(const PutPlan& plan, std::optional<SpatialMeta> spatial) {
  // Leave the old collection and its indexes, even to rejoin the same one:
  // a replaced node moves to the end of its collection's list and of its
  // keys' lists. (Rewriting a member list edits member_pos of other records
  // but moves none, so `node` stays valid.)
  NodeData* node = nodes.find(plan.id);
  // The text indexes compare the node's old text with its new one.
  bool text_upkeep_due = text_ && !text_->empty();
  std::string old_collection;
  std::optional<std::string> old_text;
  if (text_upkeep_due) read_old_text(plan.id, node, old_collection, old_text);
  if (node && node->collection != kNoCollection) {
    unindex_member(*node);
    collections.at(node->collection).odd_keys.erase(plan.id);
    leave_collection(node->collection, node->member_pos);
  }
  // A paged handle's first put of a node its files hold: the files'
  // record leaves the field indexes as an old record does.
  if (!node && deferred_) unindex_filed(plan.id);

  uint32_t collection = kNoCollection;
  uint32_t member_pos = 0;
  if (plan.collection) {
    collection = collection_index(*plan.collection);
    member_pos = collections.join(collection, plan.id);
    if (plan.odd_key) collections.at(collection).odd_keys.insert(plan.id);
  }

  // Requires: a text planned into the store's room is still at its end.
  assert(!plan.in_store_room || payloads.append_room(plan.stored.size()) == plan.stored.data());
  PayloadLocation at = plan.in_store_room ? payloads.append_written(plan.stored.size())
                                          : payloads.append(plan.stored);
  if (!node) {
    node = &nodes.insert_placed(plan.id, plan.slug, at, plan.stored, payloads.memory());
    forget_removal(plan.id);
  } else {
    nodes.place(*node, plan.slug, at, plan.stored, payloads.memory());
  }
  node->collection = collection;
  node->member_pos = member_pos;
  node->distinct_names = plan.distinct_names;
  if (collection != kNoCollection)
    index_member(collections.at(collection).hash, plan.id, member_pos, plan.stored);
  update_spatial(plan.id, spatial);
  if (text_upkeep_due)
    text_upkeep(plan.id, old_collection, old_text, plan.collection ? *plan.collection : std::string_view(),
                plan.stored);
  drop_member_lists();
}

void Database::update_spatial_of_text(NodeId id, std::string_view text) {
  update_spatial(id, spatial_meta_of_text(text, PayloadFacts{}));
}

Status Database::restore_stored_node(std::string_view slug, PayloadLocation at,
                                     std::optional<SpatialMeta> spatial) {
  const NodeId id = seahash(slug);
  std::string scratch;
  std::optional<std::string_view> text = payloads.read_json_view(at.offset, at.length, scratch);
  if (!text) return make_error("payload of '" + std::string(slug) + "' cannot be read");
  PayloadFacts facts;
  QD_TRY(read_payload_facts(*text, !TEST_facts_by_reader, facts));
  NodeData* node = nodes.find(id);
  if (node && slug_of(*node) != slug)
    return make_error("hash collision: '" + std::string(slug) + "' and existing '" + std::string(slug_of(*node)) + "'");
  if (node && node->collection != kNoCollection) {
    unindex_member(*node);
    collections.at(node->collection).odd_keys.erase(id);
    leave_collection(node->collection, node->member_pos);
  }
  uint32_t collection = kNoCollection;
  uint32_t member_pos = 0;
  if (facts.collection) {
    collection = collection_index(*facts.collection);
    member_pos = collections.join(collection, id);
    std::optional<std::string_view> key = slug_key(slug);
    if (facts.has_key) key = facts.key ? std::optional<std::string_view>(*facts.key) : std::nullopt;
    if (is_odd_key(slug, *facts.collection, key)) collections.at(collection).odd_keys.insert(id);
  }
  if (!node) node = &nodes.insert_placed(id, slug, at, *text, payloads.memory());
  else nodes.place(*node, slug, at, *text, payloads.memory());
  node->collection = collection;
  node->member_pos = member_pos;
  if (spatial) spatial_metas[id] = *spatial;
  else spatial_metas.erase(id);
  drop_member_lists();
  return {};
}

Status Database::adopt_filed_node(std::string_view slug, PayloadLocation at) {
  std::string scratch;
  std::optional<std::string_view> text = payloads.read_json_view(at.offset, at.length, scratch);
  if (!text) return make_error("payload of '" + std::string(slug) + "' cannot be read");
  PayloadFacts facts;
  QD_TRY(read_payload_facts(*text, !TEST_facts_by_reader, facts));
  // Its files' record leaves the field indexes, and the new text is filed
  // as a put files it.
  const NodeId id = seahash(slug);
  const bool text_upkeep_due = text_ && !text_->empty();
  std::string old_collection;
  std::optional<std::string> old_text;
  if (text_upkeep_due) read_old_text(id, nodes.find(id), old_collection, old_text);
  if (!nodes.find(id)) unindex_filed(id);
  const std::optional<SpatialMeta> spatial = spatial_meta_of_text(*text, facts);
  QD_TRY(restore_stored_node(slug, at, spatial));
  // The grid, when the handle has one, follows as it follows a put.
  update_spatial(id, spatial);
  // The index files saved with the checkpoint no longer match the nodes.
  note_nodes_changed();
  if (text_upkeep_due) {
    const NodeData* node = nodes.find(id);
    text_upkeep(id, old_collection, old_text, node ? collection_of(*node) : std::string_view(), *text);
  }
  if (const NodeData* node = nodes.find(id); node && node->collection != kNoCollection)
    index_member(collections.at(node->collection).hash, id, node->member_pos, *text);
  return {};
}

void Database::read_old_text(NodeId id, const NodeData* node, std::string& old_collection,
                             std::optional<std::string>& old_text) const {
  NodeRef filed;
  if (!node && files_hold(id)) {
    filed = paged_node(id);
    node = filed.get();
  }
  if (!node) return;
  old_collection = collection_of(*node);
  old_text = payloads.read_json_text(node->payload_offset, node->payload_len).value_or("");
}

bool Database::take_node_record(NodeId id, bool upkeep_text) {
  NodeData removed;
  if (!nodes.take(id, removed)) return false;
  if (upkeep_text && text_ && !text_->empty()) {
    std::optional<std::string> old_text =
        payloads.read_json_text(removed.payload_offset, removed.payload_len).value_or("");
    text_upkeep(id, collection_of(removed), old_text, {}, std::nullopt);
  }
  if (removed.collection != kNoCollection) {
    unindex_member(removed);
    collections.at(removed.collection).odd_keys.erase(id);
    leave_collection(removed.collection, removed.member_pos);
    drop_member_lists();
    // The name goes with the last member (of either layer on a paged
    // handle); the empty list stays.
    if (collection_emptied(removed.collection)) collections.at(removed.collection).named = false;
  }
  return true;
}

void Database::remove(std::string_view slug) {
  const NodeId id = seahash(slug);
  // A node the files hold may need them loaded (callers load first through
  // ready_for_remove; a load that fails here fails every later call too).
  if (!ready_for_remove(id).ok()) return;
  // On a paged handle a node the files hold is recorded as removed, which
  // hides it from every lookup; its newer record, if any, goes as usual.
  const bool filed = files_hold(id);
  if (filed && !nodes.find(id)) {
    unindex_filed(id);
    // Only the files hold its text, which leaves the text indexes here.
    if (text_ && !text_->empty()) {
      std::string old_collection;
      std::optional<std::string> old_text;
      read_old_text(id, nullptr, old_collection, old_text);
      text_upkeep(id, old_collection, old_text, {}, std::nullopt);
    }
  }
  if (filed) note_removal(id);
  if (!take_node_record(id)) {
    if (filed) forget_filed_member(id);
    else return;
  }
  edges.remove_node(id);
  update_spatial(id, std::nullopt);
  for (auto& [field, store] : vectors) store.erase(id);
  for (auto& [field, graph] : hnsw_graphs) hnsw_remove_node(graph, id);
  vector_keys.erase(id);
  drop_member_lists();
}

}  // namespace quendal
