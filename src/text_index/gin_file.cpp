// Writer and reader of gin.bin.
#include "text_index/gin_file.h"

#include <algorithm>

#include "common/byte_io.h"
#include "common/section_file.h"

namespace quendal::gin_file {
namespace {

using section_file::kShortRead;

// Appends one section to out in the order decode_one reads it back, so a change to a field here
// needs the same change there and a new kVersion.
Status encode_one(std::string& out, const GinIndex& index) {
  QD_TRY(section_file::put_name(out, index.field_name, "gin.bin: field name too long"));
  put_le(out, kVersion, 4);
  put_le(out, index.ids.size(), 8);
  for (uint64_t id : index.ids) put_le(out, id, 8);
  std::vector<std::pair<uint32_t, std::string>> sets;
  sets.reserve(index.postings.size());
  for (const auto& [key, set] : index.postings) sets.emplace_back(key, set.serialize());
  // The postings sit in an unordered map, whose order is unspecified; sorting by key makes equal
  // posting sets give equal bytes.
  std::sort(sets.begin(), sets.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // The count field has 32 bits, while a map over 32-bit keys can hold one key more than that
  // field can express.
  if (sets.size() > 0xFFFFFFFFu) return make_error("gin.bin: too many keys");
  put_le(out, sets.size(), 4);
  uint64_t offset = 0;
  for (const auto& [key, bytes] : sets) {
    put_le(out, key, 4);
    put_le(out, offset, 8);
    put_le(out, bytes.size(), 4);
    // Sets of 10, 6 and 20 bytes get offsets 0, 10 and 16, and the final 36 is written as the blob
    // length.
    offset += bytes.size();
  }
  put_le(out, offset, 8);
  for (const auto& entry : sets) out.append(entry.second);
  return {};
}

Result<GinIndex> decode_one(ByteReader& r) {
  GinIndex index;
  QD_ASSIGN_OR_RETURN(index.field_name, section_file::read_name(r, "gin.bin: field name is not UTF-8"));
  uint32_t version;
  if (!r.le(&version)) return make_error(kShortRead);
  if (version != kVersion)
    return make_error("gin.bin version " + std::to_string(version) + " != expected " +
                      std::to_string(kVersion));
  uint64_t n;
  // The check comes before the resize, so a damaged count cannot cause a huge allocation; it also
  // covers the reads below, whose results are therefore dropped.
  if (!r.le(&n) || !r.fits(n, 8)) return make_error(kShortRead);
  index.ids.resize(n);
  for (uint64_t& id : index.ids) (void)r.le(&id);
  uint32_t k;
  // 16 is the size of one table row: 4 bytes of key, 8 of offset and 4 of length.
  if (!r.le(&k) || !r.fits(k, 16)) return make_error(kShortRead);
  struct Entry {
    uint32_t key;
    uint64_t offset;
    uint32_t length;
  };
  std::vector<Entry> table(k);
  for (Entry& e : table) (void)(r.le(&e.key) && r.le(&e.offset) && r.le(&e.length));
  uint64_t b;
  std::string_view blob;
  if (!r.le(&b) || b > r.remaining() || !r.take(b, &blob)) return make_error(kShortRead);
  for (const Entry& e : table) {
    // The offset is tested first so that the subtraction cannot wrap. In a blob of 100 bytes,
    // offset 90 with length 20 is refused, since 20 exceeds the 10 bytes left.
    if (e.offset > blob.size() || e.length > blob.size() - e.offset)
      return make_error("gin blob offset out of range");
    auto set = OrdinalSet::decode(blob.substr(e.offset, e.length));
    if (!set) return make_error("gin.bin: unreadable posting set");
    index.postings.insert_or_assign(e.key, std::move(*set));
  }
  return index;
}

}  // namespace

Result<std::string> encode(const std::vector<const GinIndex*>& indexes) {
  QD_ASSIGN_OR_RETURN(std::string out, section_file::begin("gin.bin", kMagic, indexes.size()));
  for (const GinIndex* index : indexes) QD_TRY(encode_one(out, *index));
  return out;
}

Result<std::vector<GinIndex>> decode(std::string_view bytes) {
  ByteReader r(bytes);
  QD_ASSIGN_OR_RETURN(uint32_t count, section_file::read_header(r, "gin.bin", kMagic));
  std::vector<GinIndex> out;
  for (uint32_t i = 0; i < count; ++i) {
    QD_ASSIGN_OR_RETURN(GinIndex index, decode_one(r));
    out.push_back(std::move(index));
  }
  return out;
}

}  // namespace quendal::gin_file
