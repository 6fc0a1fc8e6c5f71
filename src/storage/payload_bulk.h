// Reading the payloads of many nodes with few storage reads: the payloads
// are read in offset order, and neighbours whose gap is at most 16 KiB are
// merged into one read of at most 32 MiB.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/node_map.h"

namespace quendal {

class StoreView;

inline constexpr uint64_t kBulkReadMaxGap = 16384;
inline constexpr uint64_t kBulkReadMaxSpan = 33554432;

struct BulkReadEntry {
  NodeId id;
  uint64_t offset;
  uint32_t length;
};

// One storage read: [start, end) and the entries it serves, in offset order.
struct BulkReadGroup {
  uint64_t start;
  uint64_t end;
  std::vector<BulkReadEntry> entries;
};

// Sorts the entries by offset and groups them: an entry joins the group
// while its gap to the group's end is at most kBulkReadMaxGap (an overlap
// counts as 0) and the group's span would stay within kBulkReadMaxSpan.
// Ends are computed without wrapping around.
std::vector<BulkReadGroup> plan_bulk_reads(std::vector<BulkReadEntry> entries);

// How the bytes are read: a range of raw bytes, and one payload by itself
// as JSON text (the fallback when a grouped read fails).
struct BulkReader {
  std::function<std::optional<std::string>(uint64_t offset, uint64_t length)> read;
  std::function<std::optional<std::string>(uint64_t offset, uint32_t length)> read_json_text;
};

// Node id to its stored payload bytes, for every asked id with a payload
// location (an id asked twice appears once). A slice that runs past the
// bytes a read returned is left out; when a grouped read fails, its
// payloads are read one by one and those that still fail are left out.
std::unordered_map<NodeId, std::string> fetch_payloads_bulk(const StoreView& db, std::span<const NodeId> ids);
std::unordered_map<NodeId, std::string> fetch_payloads_bulk(const StoreView& db, std::span<const NodeId> ids,
                                                            const BulkReader& reader);

}  // namespace quendal
