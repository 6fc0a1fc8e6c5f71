// search.bin: every search index of the database, so that an open need not
// re-read every payload. All integers little-endian.
//   "QDSRCH01"  u32 section count, then per section:
//   u16 L, collection name          "QDSRCH02"  u32 version 4
//   u16 F, F x (u16 length, field name)
//   u32 N, N x u64 ids (ordinal order), N x F u16 token counts
//   six u64-length-prefixed byte strings: terms map, terms postings,
//     term_fields map and postings, term_positions map and postings
//   u32 P (= N), P x (u64 NodeId, u32 ordinal) sorted by NodeId
// The reader takes bytes (a file read or a fetched object) and checks every
// length against what remains before reserving memory, and each term
// map's key count against its postings (a key owns at least 4 bytes of
// them); beyond that it does not look inside the term maps and postings,
// which their lookups check on use.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "search/search_index.h"

namespace quendal::search_file {

constexpr std::string_view kMagic = "QDSRCH01";
constexpr std::string_view kSectionMagic = "QDSRCH02";
constexpr uint32_t kVersion = 4;

using NamedIndex = std::pair<std::string, const SearchIndex*>;

// Refuses names, field lists or counts that do not fit their fields.
Result<std::string> encode(const std::vector<NamedIndex>& indexes);

// The sections in file order (a later section of a name replaces an
// earlier one when the caller installs them).
Result<std::vector<std::pair<std::string, SearchIndex>>> decode(std::string_view bytes);

}  // namespace quendal::search_file
