// Writer and reader of gin.bin.
#include "text_index/gin_file.h"

#include <algorithm>

#include "common/byte_io.h"
#include "common/utf8.h"

namespace quendal::gin_file {
namespace {

constexpr char kShort[] = "failed to fill whole buffer";

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Utf8Char c = decode_utf8(s, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

Status encode_one(std::string& out, const GinIndex& index) {
  if (index.field_name.size() > 0xFFFF) return make_error("gin.bin: field name too long");
  put_le(out, index.field_name.size(), 2);
  out.append(index.field_name);
  put_le(out, kVersion, 4);
  put_le(out, index.ids.size(), 8);
  for (uint64_t id : index.ids) put_le(out, id, 8);
  std::vector<std::pair<uint32_t, std::string>> sets;
  sets.reserve(index.postings.size());
  for (const auto& [key, set] : index.postings) sets.emplace_back(key, set.serialize());
  std::sort(sets.begin(), sets.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  if (sets.size() > 0xFFFFFFFFu) return make_error("gin.bin: too many keys");
  put_le(out, sets.size(), 4);
  uint64_t offset = 0;
  for (const auto& [key, bytes] : sets) {
    put_le(out, key, 4);
    put_le(out, offset, 8);
    put_le(out, bytes.size(), 4);
    offset += bytes.size();
  }
  put_le(out, offset, 8);
  for (const auto& entry : sets) out.append(entry.second);
  return {};
}

Result<GinIndex> decode_one(ByteReader& r) {
  GinIndex index;
  uint16_t name_length;
  std::string_view name;
  if (!r.le(&name_length) || !r.take(name_length, &name)) return make_error(kShort);
  if (!valid_utf8(name)) return make_error("gin.bin: field name is not UTF-8");
  index.field_name = std::string(name);
  uint32_t version;
  if (!r.le(&version)) return make_error(kShort);
  if (version != kVersion)
    return make_error("gin.bin version " + std::to_string(version) + " != expected " +
                      std::to_string(kVersion));
  uint64_t n;
  if (!r.le(&n) || !r.fits(n, 8)) return make_error(kShort);
  index.ids.resize(n);
  for (uint64_t& id : index.ids) (void)r.le(&id);
  uint32_t k;
  if (!r.le(&k) || !r.fits(k, 16)) return make_error(kShort);
  struct Entry {
    uint32_t key;
    uint64_t offset;
    uint32_t length;
  };
  std::vector<Entry> table(k);
  for (Entry& e : table) (void)(r.le(&e.key) && r.le(&e.offset) && r.le(&e.length));
  uint64_t b;
  std::string_view blob;
  if (!r.le(&b) || b > r.remaining() || !r.take(b, &blob)) return make_error(kShort);
  for (const Entry& e : table) {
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
  std::string out(kMagic);
  if (indexes.size() > 0xFFFFFFFFu) return make_error("gin.bin: too many indexes");
  put_le(out, indexes.size(), 4);
  for (const GinIndex* index : indexes) QD_TRY(encode_one(out, *index));
  return out;
}

Result<std::vector<GinIndex>> decode(std::string_view bytes) {
  ByteReader r(bytes);
  std::string_view magic;
  if (!r.take(8, &magic) || magic != kMagic) return make_error("gin.bin: bad magic");
  uint32_t count;
  if (!r.le(&count)) return make_error(kShort);
  std::vector<GinIndex> out;
  for (uint32_t i = 0; i < count; ++i) {
    QD_ASSIGN_OR_RETURN(GinIndex index, decode_one(r));
    out.push_back(std::move(index));
  }
  return out;
}

}  // namespace quendal::gin_file
