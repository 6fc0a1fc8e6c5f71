// bm25.bin: the counts, document lengths, ordinals and term table of every
// BM25 index, written with the checkpoint and never read (the indexes are
// rebuilt from the payloads). All integers little-endian.
//   "QDBM2501"  u32 section count, then per section:
//   u16 L, field name   u64 doc_count   u64 total_tokens
//   u32 D, D x u32 document lengths (ordinal order)
//   u32 K, K x (u64 NodeId, u32 ordinal) sorted by NodeId
//   u32 T, T x (u16 length, term, u64 postings offset, u32 postings length)
// The postings blob itself is not in the file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bm25/bm25_index.h"
#include "common/result.h"

namespace quendal::bm25_file {

constexpr std::string_view kMagic = "QDBM2501";

// Refuses names, terms and counts that do not fit their fields.
Result<std::string> encode(const std::vector<const Bm25Index*>& indexes);

}  // namespace quendal::bm25_file
