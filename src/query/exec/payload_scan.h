// The payload pass of the large scans (field filters and sort keys over 64
// ids or more): the payloads of a batch of ids are read in offset order,
// neighbours joined into one storage read (storage/payload_bulk.h plans the
// reads), and each payload is handed over as a view into the read buffer,
// so the pass allocates nothing per id.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace quendal {
class StoreView;
}

namespace quendal::query {

// Calls visit(i, bytes) for each position i of `ids` whose node has a
// payload that could be read, in payload offset order (not list order). A
// group read that fails is retried payload by payload; a payload that
// still cannot be read is not visited.
void visit_payloads(const StoreView& db, std::span<const uint64_t> ids,
                    const std::function<void(size_t, std::string_view)>& visit);

// The same, with the node's NodeData::distinct_names as a third argument,
// for member readers that may stop at a name's first match.
void visit_marked_payloads(const StoreView& db, std::span<const uint64_t> ids,
                           const std::function<void(size_t, std::string_view, bool)>& visit);

}  // namespace quendal::query
