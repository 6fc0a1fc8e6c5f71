// The offset-ordered payload pass. Positions stand in for ids in the read
// plan, so an id listed twice is visited at both of its positions.
#include "query/exec/payload_scan.h"

#include <string>
#include <vector>

#include "storage/store_view.h"
#include "storage/collections.h"
#include "storage/payload_store.h"
#include "storage/payload_bulk.h"

namespace quendal::query {

namespace {

using MarkedVisit = std::function<void(size_t, std::string_view, bool)>;

// Reads the payloads of `entries` (whose ids are positions) by the read
// plan over them; distinct[i] is position i's NodeData::distinct_names.
void visit_planned(const StoreView& db, std::vector<BulkReadEntry> entries, const std::vector<bool>& distinct,
                   const MarkedVisit& visit) {
  std::string buffer;
  const MemoryPayloads* memory = db.payloads().memory();
  for (const BulkReadGroup& g : plan_bulk_reads(std::move(entries))) {
    // A group of the memory store that crosses one of its chunk ends is
    // read payload by payload, each in place where it lies in one chunk,
    // instead of being copied whole.
    if (memory && !memory->view(g.start, g.end - g.start)) {
      for (const BulkReadEntry& e : g.entries)
        if (std::optional<std::string_view> one = db.payloads().read_view(e.offset, e.length, buffer))
          visit(static_cast<size_t>(e.id), *one, distinct[e.id]);
      continue;
    }
    // In place where the store allows, so a scan copies no payload bytes.
    std::optional<std::string_view> group = db.payloads().read_view(g.start, g.end - g.start, buffer);
    if (!group) {
      for (const BulkReadEntry& e : g.entries)
        if (std::optional<std::string> one = db.payloads().read_json_text(e.offset, e.length))
          visit(static_cast<size_t>(e.id), *one, distinct[e.id]);
      continue;
    }
    std::string_view bytes = *group;
    for (const BulkReadEntry& e : g.entries) {
      uint64_t at = e.offset - g.start;
      if (at > bytes.size() || e.length > bytes.size() - at) continue;
      std::string_view one = bytes.substr(static_cast<size_t>(at), e.length);
      // A payload that is not plain object text (a binary record, for
      // one) is visited as the JSON text the store decodes it to.
      if (!one.empty() && one[0] != '{') {
        if (std::optional<std::string> text = db.payloads().read_json_text(e.offset, e.length))
          visit(static_cast<size_t>(e.id), *text, distinct[e.id]);
        continue;
      }
      visit(static_cast<size_t>(e.id), one, distinct[e.id]);
    }
  }
}

// Whether `ids` are the collection's live members, in member order.
bool lists_the_members(const Collection& c, std::span<const uint64_t> ids) {
  if (c.live != ids.size()) return false;
  size_t k = 0;
  for (size_t i = 0; i < c.members.size(); ++i) {
    if (c.is_dead(i)) continue;
    if (c.members[i] != ids[k++]) return false;
  }
  return true;
}

}  // namespace

void visit_payloads(const StoreView& db, std::span<const uint64_t> ids,
                    const std::function<void(size_t, std::string_view)>& visit) {
  visit_marked_payloads(db, ids, [&](size_t i, std::string_view bytes, bool) { visit(i, bytes); });
}

void visit_marked_payloads(const StoreView& db, std::span<const uint64_t> ids, const MarkedVisit& visit) {
  if (std::optional<std::vector<MemberSpot>> spots = whole_collection_spots(db, ids)) {
    visit_spot_payloads(db, *spots, visit);
    return;
  }
  // The id lookups are a chain of dependent cache misses (probe slot, then
  // the record it names); both are prefetched a few ids ahead.
  constexpr size_t kSlotAhead = 12, kRecordAhead = 6;
  std::vector<BulkReadEntry> entries;
  std::vector<bool> distinct(ids.size());
  entries.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i + kSlotAhead < ids.size()) db.nodes().prefetch_slot(ids[i + kSlotAhead]);
    if (i + kRecordAhead < ids.size()) db.nodes().prefetch_record(ids[i + kRecordAhead]);
    if (NodeRef n = db.resolve_node(ids[i])) {
      entries.push_back(BulkReadEntry{i, n->payload_offset, n->payload_len});
      distinct[i] = n->distinct_names;
    }
  }
  visit_planned(db, std::move(entries), distinct, visit);
}

std::optional<std::vector<MemberSpot>> whole_collection_spots(const StoreView& db, std::span<const uint64_t> ids) {
  // Small lists gain nothing worth a pass over the records.
  constexpr size_t kMinIds = 256;
  // The ids are checked against the node map's own member list and records,
  // which every node lookup consults first: on a paged handle too, a list
  // that passes is read from exactly the records the lookups would give
  // (a list holding members of the mapped files does not pass).
  if (ids.size() < kMinIds) return std::nullopt;
  const NodeData* first = db.nodes().find(ids[0]);
  if (first == nullptr || first->collection == kNoCollection) return std::nullopt;
  const Collection& c = db.collections().at(first->collection);
  if (c.live * 8 < db.nodes().size() || !lists_the_members(c, ids)) return std::nullopt;
  return db.collections().member_spots(first->collection, db.nodes());
}

void visit_spot_payloads(const StoreView& db, std::span<const MemberSpot> spots, const MarkedVisit& visit) {
  if (db.payloads().memory() == nullptr) {
    // A file or remote store: the reads are planned over the spots, so
    // that neighbours share one read.
    std::vector<BulkReadEntry> entries;
    std::vector<bool> distinct(spots.size());
    entries.reserve(spots.size());
    for (size_t i = 0; i < spots.size(); ++i) {
      entries.push_back(BulkReadEntry{i, spots[i].offset, spots[i].length});
      distinct[i] = spots[i].distinct_names;
    }
    visit_planned(db, std::move(entries), distinct, visit);
    return;
  }
  // Hot loop of a whole-collection scan on the memory store: an object
  // text is read in place; anything else (a binary record, decoded into
  // the scratch text; a payload across a chunk end) as read_json_view
  // gives it.
  const MemoryPayloads& memory = *db.payloads().memory();
  constexpr size_t kAhead = 8;
  std::string scratch;
  uint64_t in_place = 0;
  for (size_t i = 0; i < spots.size(); ++i) {
    if (i + kAhead < spots.size()) memory.prefetch(spots[i + kAhead].offset);
    const MemberSpot& s = spots[i];
    if (const char* bytes = memory.data_at(s.offset, s.length); bytes && bytes[0] == '{') {
      ++in_place;
      visit(i, std::string_view(bytes, s.length), s.distinct_names);
      continue;
    }
    if (std::optional<std::string_view> text = db.payloads().read_json_view(s.offset, s.length, scratch))
      visit(i, *text, s.distinct_names);
  }
  db.payloads().count_reads(in_place);
}

}  // namespace quendal::query
