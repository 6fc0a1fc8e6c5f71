// The offset-ordered payload pass. Positions stand in for ids in the read
// plan, so an id listed twice is visited at both of its positions.
#include "query/exec/payload_scan.h"

#include <string>
#include <vector>

#include "storage/store_view.h"
#include "storage/payload_store.h"
#include "storage/payload_bulk.h"

namespace quendal::query {

void visit_payloads(const StoreView& db, std::span<const uint64_t> ids,
                    const std::function<void(size_t, std::string_view)>& visit) {
  visit_marked_payloads(db, ids, [&](size_t i, std::string_view bytes, bool) { visit(i, bytes); });
}

void visit_marked_payloads(const StoreView& db, std::span<const uint64_t> ids,
                           const std::function<void(size_t, std::string_view, bool)>& visit) {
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

}  // namespace quendal::query
