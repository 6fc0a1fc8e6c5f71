// The field-index file: its name, its writer, its loader and the lookups
// over a loaded image (see field_index_file.h).
#include "storage/index/field_index_file.h"

#include <sys/stat.h>

#include <bit>
#include <cassert>
#include <charconv>
#include <cstring>

#include "common/utf8.h"
#include "storage/index/ordered_index.h"

namespace quendal {
namespace {

// A table row is packed as 8 + 4 + 8 + 4 bytes, so its fields start at +0, +8, +12 and +20. The
// template visit_entries in the header spells 16 and 24 out as literals, so a change of layout
// must be made there too.
constexpr size_t kEntrySize = 24;
constexpr size_t kHeaderSize = 16;

// Shifting byte by byte gives the same file on any host byte order. Only the low `bytes` bytes are
// kept: 0x0102 written in 4 bytes becomes 02 01 00 00.
void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Does no bounds check of its own; reads through a FieldIndexFile rely on the checks from_image
// made. The cast to unsigned char stops bytes from 0x80 up being sign-extended over the higher
// bits.
uint64_t get_le(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  return v;
}

// The first byte of an encoded key, naming its kind; a key of any other
// first byte reads as null.
constexpr char kKeyNull = 0;
// These tags are stored in files, so renumbering one would make existing images decode to another
// kind of key.
constexpr char kKeyBool = 1;
constexpr char kKeyNumber = 2;
constexpr char kKeyStr = 3;

// Appends to a buffer shared by all keys, with no length or terminator, so the caller must measure
// how far the buffer grew. A number takes 9 bytes, a text one more than its own length.
void encode_key(const IndexKey& key, std::string& out) {
  struct Visit {
    std::string& out;
    void operator()(const IndexKey::Null&) const { out.push_back(kKeyNull); }
    void operator()(const IndexKey::Bool& b) const {
      out.push_back(kKeyBool);
      out.push_back(b.value ? '\1' : '\0');
    }
    void operator()(const IndexKey::Number& n) const {
      out.push_back(kKeyNumber);
      put_le(out, std::bit_cast<uint64_t>(n.value), 8);
    }
    void operator()(const IndexKey::Str& s) const {
      out.push_back(kKeyStr);
      out.append(s.value);
    }
  };
  std::visit(Visit{out}, key.kind);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces each invalid UTF-8 byte by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    Utf8Char c = decode_utf8(bytes, i);
    if (c.valid) out.append(bytes.substr(i, c.length));
    else out.append("\xef\xbf\xbd");
    i += c.length;
  }
  return out;
}

}  // namespace

// Hexadecimal keeps slashes, dots and underscores of the field out of the name, so the separator
// stays unambiguous: hash 7 and field "a_b" give "fieldidx_7_615f62.bin".
std::string field_index_file_name(uint64_t collection_hash, std::string_view field) {
  static const char* kHex = "0123456789abcdef";
  std::string name = "fieldidx_" + std::to_string(collection_hash) + "_";
  for (unsigned char c : field) {
    name.push_back(kHex[c >> 4]);
    name.push_back(kHex[c & 15]);
  }
  name.append(".bin");
  return name;
}

std::optional<std::pair<uint64_t, std::string>> parse_field_index_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = "fieldidx_", kSuffix = ".bin";
  // 13 is the 9 bytes of the prefix plus the 4 of the suffix, so the length computed for `middle`
  // cannot wrap. An empty middle is refused below, as it has no separator.
  if (name.size() < 13 || !name.starts_with(kPrefix) || !name.ends_with(kSuffix) || !valid_utf8(name))
    return std::nullopt;
  std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  size_t sep = middle.find('_');
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view number = middle.substr(0, sep), hex = middle.substr(sep + 1);
  // from_chars accepts no plus sign, so a single one is dropped first. "+7", "007" and "7" all
  // read as hash 7, so encoding the parsed pair again need not give the same name back.
  if (!number.empty() && number[0] == '+') number.remove_prefix(1);
  uint64_t hash = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), hash);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string field;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    field.push_back(static_cast<char>(hi * 16 + lo));
  }
  // Well-formed hex can still spell bytes that are not UTF-8, such as "ff". An empty hex part
  // passes and stands for the empty field name.
  if (!valid_utf8(field)) return std::nullopt;
  return std::pair(hash, std::move(field));
}

// Keys are encoded first because the table precedes them in the file and needs their offsets and
// lengths. Entries are written in the order given, so they must already ascend for search to work.
// One number key with two ids puts the key at 40, its end at 49, the ids at 56 and the end of the
// file at 72.
std::string encode_field_index_entries(const std::vector<IndexEntry>& entries) {
  const uint64_t n = entries.size();
  std::string keys;
  std::vector<std::pair<uint64_t, uint32_t>> key_spans;
  key_spans.reserve(entries.size());
  for (const IndexEntry& e : entries) {
    const size_t start = keys.size();
    encode_key(e.key, keys);
    key_spans.emplace_back(start, static_cast<uint32_t>(keys.size() - start));
  }
  const uint64_t keys_at = kHeaderSize + kEntrySize * n;
  const uint64_t ids_at = (keys_at + keys.size() + 7) / 8 * 8;
  std::string out(kFieldIndexMagic, sizeof kFieldIndexMagic);
  put_le(out, n, 8);
  // Counts ids, not bytes, hence the factor 8 in the offset. The final loop must write the lists
  // in this same entry order or the offsets would point at other entries' ids.
  uint64_t ids_written = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    put_le(out, keys_at + key_spans[i].first, 8);
    put_le(out, key_spans[i].second, 4);
    put_le(out, ids_at + 8 * ids_written, 8);
    put_le(out, entries[i].ids.size(), 4);
    ids_written += entries[i].ids.size();
  }
  out.append(keys);
  // At this point `out` ends at the last key byte, so this adds 0 to 7 zero bytes and never cuts
  // anything.
  out.resize(ids_at, '\0');
  for (const IndexEntry& e : entries)
    for (NodeId id : e.ids) put_le(out, id, 8);
  return out;
}

std::string encode_field_index_file(const OrderedIndex& index) {
  return encode_field_index_entries(index.scan(false));
}

IndexKey decode_field_key(std::string_view bytes) {
  if (bytes.empty()) return IndexKey{IndexKey::Null{}};
  switch (bytes[0]) {
    // A Bool key that lacks its data byte reads as false, whereas a short number reads as Null.
    case kKeyBool: return IndexKey{IndexKey::Bool{bytes.size() > 1 && bytes[1] != 0}};
    case kKeyNumber:
      if (bytes.size() < 9) return IndexKey{IndexKey::Null{}};
      return IndexKey{IndexKey::Number{std::bit_cast<double>(get_le(bytes, 1, 8))}};
    case kKeyStr: return IndexKey{IndexKey::Str{lossy_utf8(bytes.substr(1))}};
    default: return IndexKey{IndexKey::Null{}};  // kKeyNull and unknown bytes
  }
}

std::optional<FieldIndexFile> FieldIndexFile::from_image(FileImage image) {
  const std::string_view bytes = image.bytes();
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kFieldIndexMagic, sizeof kFieldIndexMagic) != 0)
    return std::nullopt;
  const uint64_t n = get_le(bytes, 8, 8);
  const uint64_t size = bytes.size();
  // Dividing avoids the overflow a multiplication would risk: with n = 2^61, 24 * n wraps to 0 and
  // would seem to fit. The header check above keeps the subtraction from going below zero.
  if (n > (size - kHeaderSize) / kEntrySize) return std::nullopt;
  uint64_t ids = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const size_t at = kHeaderSize + kEntrySize * i;
    const uint64_t key_off = get_le(bytes, at, 8), key_len = get_le(bytes, at + 8, 4);
    const uint64_t ids_off = get_le(bytes, at + 12, 8), ids_len = get_le(bytes, at + 20, 4);
    // The offset is tested first so that size - key_off cannot wrap; adding offset and length
    // instead could overflow. An empty key exactly at the end is allowed.
    if (key_off > size || key_len > size - key_off) return std::nullopt;
    // ids_len counts ids of 8 bytes, and the division rounds down: with 20 bytes left, 2 ids fit
    // and 3 are refused.
    if (ids_off > size || ids_len > (size - ids_off) / 8) return std::nullopt;
    ids += ids_len;
  }
  FieldIndexFile file;
  // `bytes` is a view into `image`, so it must not be read after this move.
  file.image = std::move(image);
  file.count = n;
  file.id_total = ids;
  return file;
}

IndexKey FieldIndexFile::key_at(uint64_t entry) const {
  // Requires: entry < count.
  assert(entry < count);
  const std::string_view all = bytes();
  const size_t at = kHeaderSize + kEntrySize * entry;
  return decode_field_key(all.substr(get_le(all, at, 8), get_le(all, at + 8, 4)));
}

std::vector<NodeId> FieldIndexFile::ids_at(uint64_t entry) const {
  // Requires: entry < count.
  assert(entry < count);
  const std::string_view all = bytes();
  const size_t at = kHeaderSize + kEntrySize * entry;
  const uint64_t off = get_le(all, at + 12, 8), len = get_le(all, at + 20, 4);
  std::vector<NodeId> ids;
  ids.reserve(len);
  for (uint64_t i = 0; i < len; ++i) ids.push_back(get_le(all, off + 8 * i, 8));
  return ids;
}

// Reads just the last 4 bytes of the table row, so counting neither decodes the key nor touches
// the ids.
uint32_t FieldIndexFile::id_count_at(uint64_t entry) const {
  // Requires: entry < count.
  assert(entry < count);
  return static_cast<uint32_t>(get_le(bytes(), kHeaderSize + kEntrySize * entry + 20, 4));
}

void FieldIndexFile::visit_keys(bool descending, const KeyVisit& visit) const {
  // One buffer serves every key of the walk, which is why the span handed to `visit` holds only
  // during the call.
  std::vector<NodeId> ids;
  const std::string_view all = bytes();
  // Whether entry k's key is a shared number key, read from its tag and
  // its 8 bytes without decoding the key.
  auto shared_number = [&](uint64_t k) {
    const size_t at = kHeaderSize + kEntrySize * k;
    const std::string_view key = all.substr(get_le(all, at, 8), get_le(all, at + 8, 4));
    // The 9-byte minimum matches decode_field_key, so a truncated number, which decodes to Null,
    // is not reported as shared.
    return key.size() >= 9 && key[0] == kKeyNumber && number_key_is_shared(std::bit_cast<double>(get_le(key, 1, 8)));
  };
  auto one = [&](uint64_t k) {
    ids.clear();
    visit_entries(k, k + 1, [&](NodeId id) {
      ids.push_back(id);
      return true;
    });
    // Returning true means carry on, so a key without ids is passed over and does not end the
    // walk.
    return ids.empty() || visit(ids, shared_number(k));
  };
  if (!descending) {
    for (uint64_t k = 0; k < count; ++k)
      if (!one(k)) return;
    return;
  }
  // The test comes before the decrement, so the unsigned counter runs from count - 1 down to 0,
  // and an empty index runs no step.
  for (uint64_t k = count; k-- > 0;)
    if (!one(k)) return;
}

std::pair<bool, uint64_t> FieldIndexFile::search(const IndexKey& probe) const {
  // A probe of -0.0 is taken as +0.0, as the in-memory index takes it; an
  // image written from one holds no -0.0 key.
  const auto* number = std::get_if<IndexKey::Number>(&probe.kind);
  const IndexKey normalised = number ? IndexKey::number(number->value) : IndexKey{};
  const IndexKey& key = number ? normalised : probe;
  // Entries before lo are below the key and those from hi on are above it, so lo ends as the
  // insertion point. With keys 10, 20, 30 and probe 25, mid 1 moves lo to 2, mid 2 moves hi to 2,
  // and the result is {false, 2}.
  uint64_t lo = 0, hi = count;
  while (lo < hi) {
    const uint64_t mid = (lo + hi) / 2;
    const auto order = key_at(mid) <=> key;
    if (order == 0) return {true, mid};
    if (order < 0) lo = mid + 1;
    else hi = mid;
  }
  return {false, lo};
}

// With keys 10, 20, 30, from 20 included to 30 excluded gives {1, 2}, and from 20 excluded to 30
// included gives {2, 3}. Crossed bounds can give first > end, as {2, 1} for 30 to 10 included, so
// callers must loop while e < end and not subtract.
std::pair<uint64_t, uint64_t> FieldIndexFile::entries_within(const IndexBound& lower,
                                                             const IndexBound& upper) const {
  struct First {
    const FieldIndexFile& f;
    uint64_t operator()(const IndexBound::Unbounded&) const { return 0; }
    // The position alone is enough: it is the key's own entry when found, else the first one above
    // it, and the range starts there in both cases.
    uint64_t operator()(const IndexBound::Included& b) const { return f.search(b.key).second; }
    uint64_t operator()(const IndexBound::Excluded& b) const {
      auto [found, at] = f.search(b.key);
      return found ? at + 1 : at;
    }
  };
  struct End {
    const FieldIndexFile& f;
    uint64_t operator()(const IndexBound::Unbounded&) const { return f.count; }
    uint64_t operator()(const IndexBound::Included& b) const {
      auto [found, at] = f.search(b.key);
      return found ? at + 1 : at;
    }
    uint64_t operator()(const IndexBound::Excluded& b) const { return f.search(b.key).second; }
  };
  return {std::visit(First{*this}, lower.kind), std::visit(End{*this}, upper.kind)};
}

std::vector<NodeId> FieldIndexFile::range(const IndexBound& lower, const IndexBound& upper) const {
  const auto [first, end] = entries_within(lower, upper);
  std::vector<NodeId> out;
  visit_entries(first, end, [&](NodeId id) {
    out.push_back(id);
    return true;
  });
  return out;
}

void FieldIndexFile::visit_key_counts(const IndexBound& lower, const IndexBound& upper,
                                      const KeyCountVisit& visit) const {
  const auto [first, end] = entries_within(lower, upper);
  // The count is tested before key_at runs, so entries without ids cost no key decoding.
  for (uint64_t e = first; e < end; ++e)
    if (uint32_t ids = id_count_at(e); ids != 0 && !visit(key_at(e), ids)) return;
}

// A key that is present with an empty id list gives an empty vector, which differs from the none
// of an absent key.
std::optional<std::vector<NodeId>> FieldIndexFile::lookup(const IndexKey& key) const {
  auto [found, at] = search(key);
  if (!found) return std::nullopt;
  return ids_at(at);
}

// Unlike visit_keys, this also returns entries that have no ids.
std::vector<IndexEntry> FieldIndexFile::scan_ordered(bool descending) const {
  std::vector<IndexEntry> out;
  out.reserve(count);
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t i = descending ? count - 1 - k : k;
    out.push_back(IndexEntry{key_at(i), ids_at(i)});
  }
  return out;
}

// An absent path, a non-regular file and an image from_image refuses all come back as success
// holding none; only a failure of the mapping itself is passed on as an error.
Result<std::optional<FieldIndexFile>> load_field_index_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<FieldIndexFile>();
  QD_ASSIGN_OR_RETURN(std::optional<FileImage> image, FileImage::map(path));
  // Gone between the two calls: as if it had never been listed.
  if (!image) return std::optional<FieldIndexFile>();
  return FieldIndexFile::from_image(std::move(*image));
}

}  // namespace quendal
