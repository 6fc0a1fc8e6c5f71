// Writer and reader of search.bin.
#include "search/search_file.h"

#include <algorithm>

#include "common/byte_io.h"
#include "common/section_file.h"
#include "search/term_map.h"

namespace quendal::search_file {
namespace {

using section_file::kShortRead;

// Turns named search indexes into one byte string and back. After a common header, encode_one
// writes each index as a name followed by its section, and decode_one reads the parts in the same
// order. Values carry no tags, so writer and reader must change together. Term maps and postings
// are framed by put_bytes with an 8-byte length, which read_bytes checks against the remaining
// input. The first error ends the whole encode or decode, with no partial result.
void put_bytes(std::string& out, std::string_view bytes) {
  put_le(out, bytes.size(), 8);
  out.append(bytes);
}

Status encode_one(std::string& out, const std::string& name, const SearchIndex& index) {
  QD_TRY(section_file::put_name(out, name, "search.bin: collection name too long"));
  out.append(kSectionMagic);
  put_le(out, kVersion, 4);
  // Counts are checked before they are narrowed: 65,535 fields is the most that two bytes can
  // hold.
  if (index.fields.size() > 0xFFFF) return make_error("search.bin: too many fields");
  put_le(out, index.fields.size(), 2);
  for (const std::string& f : index.fields)
    QD_TRY(section_file::put_name(out, f, "search.bin: field name too long"));
  if (index.ids.size() > 0xFFFFFFFFu) return make_error("search.bin: too many records");
  put_le(out, index.ids.size(), 4);
  for (uint64_t id : index.ids) put_le(out, id, 8);
  // No count is written for these. The reader expects ids times fields, so 3 records with 2 fields
  // need exactly 6 entries.
  for (uint16_t c : index.token_counts) put_le(out, c, 2);
  for (const TermPostingsMap* m : {&index.terms, &index.term_fields, &index.term_positions}) {
    put_bytes(out, m->map);
    put_bytes(out, m->postings);
  }
  std::vector<std::pair<uint64_t, uint32_t>> pairs;
  pairs.reserve(index.ids.size());
  // The table is ordered by id while the ordinal keeps the original position: ids 9, 4 are written
  // as (4,1), (9,0).
  for (size_t i = 0; i < index.ids.size(); ++i) pairs.emplace_back(index.ids[i], static_cast<uint32_t>(i));
  std::sort(pairs.begin(), pairs.end());
  put_le(out, pairs.size(), 4);
  for (const auto& [id, ordinal] : pairs) {
    put_le(out, id, 8);
    put_le(out, ordinal, 4);
  }
  return {};
}

Result<std::string> read_name(ByteReader& r) {
  return section_file::read_name(r, "search.bin: name is not UTF-8");
}

Result<std::string> read_bytes(ByteReader& r) {
  uint64_t length;
  std::string_view bytes;
  // The length is compared in its full 64 bits before anything is taken or copied, so a damaged
  // length causes no huge allocation.
  if (!r.le(&length) || length > r.remaining() || !r.take(length, &bytes)) return make_error(kShortRead);
  return std::string(bytes);
}

// Every key of a map owns a postings entry of at least its 4-byte length,
// so a map claiming more keys than that is damage; its streams, which stop
// only at the claimed count, would otherwise run on without bound.
Status check_key_count(const TermPostingsMap& m) {
  auto reader = term_map::Reader::open(m.map);
  // With 40 bytes of postings, a map may claim at most 10 keys. Only a map that opens has a count
  // to compare.
  if (reader && reader->key_count() > m.postings.size() / 4)
    return make_error("search.bin: a term map holds more keys than its postings");
  return {};
}

Result<SearchIndex> decode_one(ByteReader& r) {
  std::string_view magic;
  if (!r.take(8, &magic)) return make_error(kShortRead);
  if (magic != kSectionMagic) return make_error("bad search index magic");
  uint32_t version;
  if (!r.le(&version)) return make_error(kShortRead);
  if (version != kVersion) return make_error("search index version mismatch");
  SearchIndex index;
  uint16_t field_count;
  if (!r.le(&field_count)) return make_error(kShortRead);
  for (uint16_t f = 0; f < field_count; ++f) {
    QD_ASSIGN_OR_RETURN(std::string name, read_name(r));
    index.fields.push_back(std::move(name));
  }
  uint32_t n;
  // The input must hold all n ids before the vector is resized; this is also why the reads in the
  // loop ignore their results.
  if (!r.le(&n) || !r.fits(n, 8)) return make_error(kShortRead);
  index.ids.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    (void)r.le(&index.ids[i]);
    // Ordinals are rebuilt from the id order; if an id repeats, the later position wins.
    index.ordinals[index.ids[i]] = i;
  }
  // Widened to 64 bits first, since a 32-bit product of records and fields could wrap and pass the
  // check.
  if (!r.fits(uint64_t{n} * field_count, 2)) return make_error(kShortRead);
  index.token_counts.resize(size_t{n} * field_count);
  for (uint16_t& c : index.token_counts) (void)r.le(&c);
  for (TermPostingsMap* m : {&index.terms, &index.term_fields, &index.term_positions}) {
    QD_ASSIGN_OR_RETURN(m->map, read_bytes(r));
    QD_ASSIGN_OR_RETURN(m->postings, read_bytes(r));
    QD_TRY(check_key_count(*m));
  }
  uint32_t p;
  std::string_view table;
  // The id table, 8 + 4 bytes an entry, is consumed but not used, as ordinals are already filled.
  // Taking it leaves the reader at the next index's name.
  if (!r.le(&p) || !r.fits(p, 12) || !r.take(size_t{p} * 12, &table)) return make_error(kShortRead);
  index.record_count = n;
  return index;
}

}  // namespace

Result<std::string> encode(const std::vector<NamedIndex>& indexes) {
  QD_ASSIGN_OR_RETURN(std::string out, section_file::begin("search.bin", kMagic, indexes.size()));
  for (const auto& [name, index] : indexes) QD_TRY(encode_one(out, name, *index));
  return out;
}

Result<std::vector<std::pair<std::string, SearchIndex>>> decode(std::string_view bytes) {
  ByteReader r(bytes);
  QD_ASSIGN_OR_RETURN(uint32_t count, section_file::read_header(r, "search.bin", kMagic));
  std::vector<std::pair<std::string, SearchIndex>> out;
  // Sections have no offsets, so each one starts where the previous decode_one stopped.
  for (uint32_t i = 0; i < count; ++i) {
    QD_ASSIGN_OR_RETURN(std::string name, read_name(r));
    QD_ASSIGN_OR_RETURN(SearchIndex index, decode_one(r));
    out.emplace_back(std::move(name), std::move(index));
  }
  return out;
}

}  // namespace quendal::search_file
