// The bulk payload read: plan the reads, then slice the bytes each read
// returned.
#include "storage/payload_bulk.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "storage/store_view.h"
#include "storage/payload_store.h"

namespace quendal {
namespace {

// Reads many payloads with few storage calls. The fetch turns the asked ids into offset and length
// entries, has the planner sort and merge them into byte ranges, reads each range once and cuts an
// entry's bytes out by its distance from the range's start. A range that cannot be read falls back
// to one read per entry. The overload without a reader binds one to the view's own payload store.
uint64_t end_of(uint64_t offset, uint64_t length) {
  uint64_t end;
  if (__builtin_add_overflow(offset, length, &end)) return std::numeric_limits<uint64_t>::max();
  return end;
}

}  // namespace

std::vector<BulkReadGroup> plan_bulk_reads(std::vector<BulkReadEntry> entries) {
  // Offsets are plain integers, a strict order: the standard sort is safe.
  // A collection loaded in one go lists its members in offset order
  // already, and then the sort is skipped.
  auto by_offset = [](const BulkReadEntry& a, const BulkReadEntry& b) { return a.offset < b.offset; };
  if (!std::is_sorted(entries.begin(), entries.end(), by_offset))
    std::sort(entries.begin(), entries.end(), by_offset);
  std::vector<BulkReadGroup> groups;
  for (const BulkReadEntry& e : entries) {
    uint64_t e_end = end_of(e.offset, e.length);
    if (!groups.empty()) {
      BulkReadGroup& g = groups.back();
      uint64_t gap = e.offset > g.end ? e.offset - g.end : 0;
      // With the entries sorted, g.start is the group's lowest offset, so the subtraction cannot
      // wrap. The span limit is tested only on joining: an entry longer than the limit still gets
      // a group of its own.
      if (gap <= kBulkReadMaxGap && e_end - g.start <= kBulkReadMaxSpan) {
        // An entry can lie inside the group: with the group at [100, 300), one at 150 of length 20
        // ends at 170, and the end must stay 300.
        g.end = std::max(g.end, e_end);
        g.entries.push_back(e);
        continue;
      }
    }
    groups.push_back(BulkReadGroup{e.offset, e_end, {e}});
  }
  return groups;
}

std::unordered_map<NodeId, std::string> fetch_payloads_bulk(const StoreView& db, std::span<const NodeId> ids,
                                                            const BulkReader& reader) {
  std::vector<BulkReadEntry> entries;
  entries.reserve(ids.size());
  std::unordered_set<NodeId> seen;
  for (NodeId id : ids) {
    if (!seen.insert(id).second) continue;
    if (std::optional<PayloadLocation> at = db.payload_location(id))
      entries.push_back(BulkReadEntry{id, at->offset, at->length});
  }
  std::unordered_map<NodeId, std::string> out;
  out.reserve(ids.size());
  for (const BulkReadGroup& g : plan_bulk_reads(std::move(entries))) {
    std::optional<std::string> bytes = reader.read(g.start, g.end - g.start);
    if (!bytes) {
      for (const BulkReadEntry& e : g.entries)
        if (std::optional<std::string> one = reader.read_json_text(e.offset, e.length))
          out.insert_or_assign(e.id, std::move(*one));
      continue;
    }
    for (const BulkReadEntry& e : g.entries) {
      uint64_t at = e.offset - g.start;
      // Testing `at` first keeps the subtraction from wrapping when the read came back short. With
      // 100 bytes returned, an entry at 90 of length 20 is dropped, since only 10 bytes remain.
      if (at > bytes->size() || e.length > bytes->size() - at) continue;
      out.insert_or_assign(e.id, bytes->substr(at, e.length));
    }
  }
  return out;
}

std::unordered_map<NodeId, std::string> fetch_payloads_bulk(const StoreView& db, std::span<const NodeId> ids) {
  BulkReader reader{
      [&](uint64_t offset, uint64_t length) { return db.payloads().read(offset, length); },
      [&](uint64_t offset, uint32_t length) { return db.payloads().read_json_text(offset, length); },
  };
  return fetch_payloads_bulk(db, ids, reader);
}

}  // namespace quendal
