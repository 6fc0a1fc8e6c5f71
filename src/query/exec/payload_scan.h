// The payload pass of the large scans (field filters and sort keys over 64
// ids or more): the payloads of a batch of ids are read in offset order,
// neighbours joined into one storage read (storage/payload_bulk.h plans the
// reads), and each payload is handed over as a view into the read buffer,
// so the pass allocates nothing per id.
//
// A list that is a whole collection (the ids of its live members in member
// order, as a collection source gives them) skips the lookup of each id:
// one pass over the node records finds every member's payload
// (CollectionTable::member_spots), and the payloads are read in member
// order. On a memory store that order is the put order, so the reads run
// forward through the arena.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "storage/collections.h"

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

// The payload spots of `ids`, position by position, when the ids are
// exactly the live members of one collection of the node map in member
// order, and the collection holds at least an eighth of the node map's
// records (below that, looking each id up reads less than passing over
// every record). None otherwise.
std::optional<std::vector<MemberSpot>> whole_collection_spots(const StoreView& db, std::span<const uint64_t> ids);

// Calls visit(i, bytes, distinct_names) for each position i of `spots`
// whose payload could be read, as visit_marked_payloads reads them.
void visit_spot_payloads(const StoreView& db, std::span<const MemberSpot> spots,
                         const std::function<void(size_t, std::string_view, bool)>& visit);

}  // namespace quendal::query
