// Writer of bm25.bin.
#include "bm25/bm25_file.h"

#include <algorithm>

#include "common/byte_io.h"

namespace quendal::bm25_file {
namespace {

constexpr uint64_t kU32Max = 0xFFFFFFFFu;

// The size check comes first because put_le keeps just the low two bytes: a 65536-byte name would
// be written with length 0.
Status put_short(std::string& out, std::string_view s) {
  if (s.size() > 0xFFFF) return make_error("bm25.bin: name or term longer than 65535 bytes");
  put_le(out, s.size(), 2);
  out.append(s);
  return {};
}

Status put_count(std::string& out, uint64_t n) {
  if (n > kU32Max) return make_error("bm25.bin: more than 4294967295 entries");
  put_le(out, n, 4);
  return {};
}

// Appends one section field by field; on an error the bytes already appended stay in `out`, so the
// caller has to discard it.
Status encode_one(std::string& out, const Bm25Index& index) {
  QD_TRY(put_short(out, index.field_name));
  put_le(out, index.doc_count, 8);
  put_le(out, index.total_tokens, 8);
  // remove_document leaves doc_lengths alone, so this count includes removed documents and the
  // ordinals written below still index the list. After building three documents and removing one,
  // D is 3 and K is 2.
  QD_TRY(put_count(out, index.doc_lengths.size()));
  for (uint32_t dl : index.doc_lengths) put_le(out, dl, 4);
  // The documents not removed, by NodeId: the live ranks in rank order.
  uint64_t live = 0;
  // Flags are 0 or 1, so their sum is the number of pairs the loop below writes.
  for (uint8_t l : index.rank_live) live += l;
  QD_TRY(put_count(out, live));
  for (size_t r = 0; r < index.rank_nodes.size(); ++r) {
    if (!index.rank_live[r]) continue;
    put_le(out, index.rank_nodes[r], 8);
    put_le(out, index.rank_ordinals[r], 4);
  }
  QD_TRY(put_count(out, index.term_entries.size()));
  for (size_t k = 0; k < index.term_entries.size(); ++k) {
    QD_TRY(put_short(out, index.term_at(k)));
    put_le(out, index.term_entries[k].offset, 8);
    put_le(out, index.term_entries[k].length, 4);
  }
  return {};
}

}  // namespace

// Sections follow the order of `indexes`, whose pointers must not be null; the first failure drops
// the whole image.
Result<std::string> encode(const std::vector<const Bm25Index*>& indexes) {
  std::string out(kMagic);
  QD_TRY(put_count(out, indexes.size()));
  for (const Bm25Index* index : indexes) QD_TRY(encode_one(out, *index));
  return out;
}

}  // namespace quendal::bm25_file
