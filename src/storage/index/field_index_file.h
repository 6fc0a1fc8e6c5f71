// One ordered field index as a file of the database directory: compaction
// writes each in-memory index to its own file, and a paged open maps the
// file read-only and answers lookups from it by binary search, building
// nothing: an exact lookup decodes only the keys on its search path, a
// range only its two bounds' paths before it copies the id lists.
//
// File name: "fieldidx_", the collection hash in decimal, "_", the field
// name's UTF-8 bytes in hexadecimal (written lower case, read in either),
// ".bin".
//
// Layout, integers little-endian:
//   offset 0          8 bytes  magic "QDFIDX" and two zero bytes
//   offset 8          u64      entry count N (distinct keys)
//   offset 16         24 N     entries in ascending key order, each
//                              u64 key offset, u32 key length,
//                              u64 id-list offset, u32 id count (packed)
//   16 + 24 N         K        key bytes, in entry order
//   then                       zero padding to a multiple of 8
//   then              8 M      the ids (u64) of every entry, in entry order
// A key is a tag byte and its data: 0 Null; 1 Bool and one byte; 2 Number
// and 8 bytes of an IEEE 754 double; 3 Str and its UTF-8 bytes (the key
// length delimits it). Offsets count from the start of the file.
//
// An image whose entry table or any entry's key or id list reaches past
// its end is not used; no access ever reads outside the image. The check
// runs once, at the load, over the entry table only (24 bytes a key);
// every later read relies on it, since nothing changes an image.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "storage/file_image.h"
#include "storage/index/field_index.h"
#include "storage/index/index_key.h"

namespace quendal {

class OrderedIndex;

inline constexpr char kFieldIndexMagic[8] = {'Q', 'D', 'F', 'I', 'D', 'X', '\0', '\0'};

std::string field_index_file_name(uint64_t collection_hash, std::string_view field);
// The (collection hash, field) a file name stands for; none for a name
// that is not a field-index file's.
std::optional<std::pair<uint64_t, std::string>> parse_field_index_file_name(std::string_view name);

// The file's bytes for an in-memory index.
std::string encode_field_index_file(const OrderedIndex& index);
std::string encode_field_index_entries(const std::vector<IndexEntry>& entries);

// The key a key's bytes hold: no bytes, an unknown tag or a short number
// is Null; invalid UTF-8 in a text becomes U+FFFD.
IndexKey decode_field_key(std::string_view bytes);

// A loaded field-index file. Invariants, settled by from_image:
//   (1) the entry table (16 + 24 count bytes) lies within the image;
//   (2) every entry's key bytes and id list lie within the image;
//   (3) id_total is the sum of the entries' id counts.
// Entries are taken to be in ascending key order as the writer puts them;
// an image out of order gives wrong answers, never a read outside it.
struct FieldIndexFile {
  FileImage image;
  uint64_t count = 0;
  uint64_t id_total = 0;

  // From a whole file: none when it is not a field-index file (short,
  // another magic) or when its table or an entry reaches past its end.
  static std::optional<FieldIndexFile> from_image(FileImage image);
  static std::optional<FieldIndexFile> from_bytes(std::string bytes) {
    return from_image(FileImage(std::move(bytes)));
  }

  std::string_view bytes() const { return image.bytes(); }

  // Found, and the entry's position; else the position of the first entry
  // above the key. A probe of -0.0 searches for +0.0.
  std::pair<bool, uint64_t> search(const IndexKey& key) const;
  std::vector<NodeId> range(const IndexBound& lower, const IndexBound& upper) const;
  void visit_key_counts(const IndexBound& lower, const IndexBound& upper, const KeyCountVisit& visit) const;
  std::optional<std::vector<NodeId>> lookup(const IndexKey& key) const;
  std::vector<IndexEntry> scan_ordered(bool descending) const;
  // The ids of scan_ordered in the same order, a key at a time
  // (field_index_visit_keys).
  void visit_keys(bool descending, const KeyVisit& visit) const;

  // The entries [first, end) whose keys are within the bounds.
  std::pair<uint64_t, uint64_t> entries_within(const IndexBound& lower, const IndexBound& upper) const;

  // Requires: entry < count.
  IndexKey key_at(uint64_t entry) const;
  std::vector<NodeId> ids_at(uint64_t entry) const;
  uint32_t id_count_at(uint64_t entry) const;

  // Calls `visit` for each id of the entries [first, end) in order, read in
  // place; false as soon as `visit` returns false. Requires: end <= count.
  template <typename Visit>
  bool visit_entries(uint64_t first, uint64_t end, Visit&& visit) const;
};

template <typename Visit>
bool FieldIndexFile::visit_entries(uint64_t first, uint64_t end, Visit&& visit) const {
  // Hot loop of ranges, ORDER BY walks and the covered top-K: the ids are
  // read straight from the image, nothing is allocated.
  const unsigned char* all = reinterpret_cast<const unsigned char*>(bytes().data());
  auto le = [](const unsigned char* p, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= uint64_t{p[i]} << (8 * i);
    return v;
  };
  for (uint64_t e = first; e < end; ++e) {
    const unsigned char* entry = all + 16 + 24 * e;
    const uint64_t off = le(entry + 12, 8);
    const uint32_t len = static_cast<uint32_t>(le(entry + 20, 4));
    for (uint32_t i = 0; i < len; ++i)
      if (!visit(le(all + off + 8 * size_t{i}, 8))) return false;
  }
  return true;
}

// The file at `path`, mapped: none when its metadata cannot be read, when
// it is no regular file or when it is not a field-index file; an error
// when it exists and cannot be read.
Result<std::optional<FieldIndexFile>> load_field_index_file(const std::string& path);

}  // namespace quendal
