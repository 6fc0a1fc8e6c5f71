// The offset-ordered payload pass. Positions stand in for ids in the read
// plan, so an id listed twice is visited at both of its positions.
#include "query/payload_scan.h"

#include <string>
#include <vector>

#include "lib/database.h"
#include "lib/payload_bulk.h"

namespace quendal::query {

void visit_payloads(const Database& db, std::span<const uint64_t> ids,
                    const std::function<void(size_t, std::string_view)>& visit) {
  std::vector<BulkReadEntry> entries;
  entries.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i)
    if (std::optional<PayloadLocation> at = db.payload_location(ids[i]))
      entries.push_back(BulkReadEntry{i, at->offset, at->length});
  std::string buffer;
  for (const BulkReadGroup& g : plan_bulk_reads(std::move(entries))) {
    if (!db.payloads.read_into(g.start, g.end - g.start, buffer)) {
      for (const BulkReadEntry& e : g.entries)
        if (std::optional<std::string> one = db.payloads.read_json_text(e.offset, e.length))
          visit(static_cast<size_t>(e.id), *one);
      continue;
    }
    std::string_view bytes = buffer;
    for (const BulkReadEntry& e : g.entries) {
      uint64_t at = e.offset - g.start;
      if (at > bytes.size() || e.length > bytes.size() - at) continue;
      visit(static_cast<size_t>(e.id), bytes.substr(static_cast<size_t>(at), e.length));
    }
  }
}

}  // namespace quendal::query
