// The typo-tolerant search index of one collection: the records (member
// nodes whose payload decoded), their token counts per declared field, and
// three term maps from key bytes to offsets into a postings blob of
// portable Roaring bitmaps of record ordinals:
//   terms           term
//   term_fields     term 0x00 field-byte             (field index mod 256)
//   term_positions  term 0x00 bucket-hi bucket-lo    (running token index
//                   of the record / 8, capped at 65535, big-endian)
// A term never holds 0x00, so every composite key of a term sorts right
// after the term and the prefix "term 0x00" selects exactly its keys.
// Postings entry: u32 little-endian length L, then L bytes of bitmap.
//
// The index is a value: built whole from the records' field texts (the
// caller reads the payloads), or loaded from search.bin, and replaced
// whole; it is never updated in place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quendal {

struct TermPostingsMap {
  std::string map;       // term map bytes (search/term_map.h)
  std::string postings;  // the postings blob
};

struct SearchIndex {
  std::vector<std::string> fields;
  uint32_t record_count = 0;
  std::vector<uint64_t> ids;             // ordinal -> NodeId
  std::vector<uint16_t> token_counts;    // record_count rows of fields.size()
  TermPostingsMap terms;
  TermPostingsMap term_fields;
  TermPostingsMap term_positions;
  std::unordered_map<uint64_t, uint32_t> ordinals;  // NodeId -> ordinal

  size_t memory_bytes() const;
};

// One record of a build: the node and the text of each declared field, in
// declaration order (empty where the payload holds no string there).
struct SearchRecordTexts {
  uint64_t id;
  std::vector<std::string_view> texts;
};

std::string search_key_term_field(std::string_view term, uint8_t field_byte);
std::string search_key_term_position(std::string_view term, uint16_t bucket);
std::string search_key_term_prefix(std::string_view term);

SearchIndex build_search_index(std::vector<std::string> fields,
                               const std::vector<SearchRecordTexts>& records);

}  // namespace quendal
