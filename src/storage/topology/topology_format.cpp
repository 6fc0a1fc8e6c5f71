// The shared codecs of the topology files (see topology_format.h).
#include "storage/topology/topology_format.h"

#include <cassert>
#include <optional>

#include "common/byte_io.h"
#include "common/utf8.h"

namespace quendal {
namespace {

// Encodes index lists, edge lists and texts into the byte layouts of the topology files and
// decodes them again. Writing starts with topo_header; the two encode functions then lay out an
// offset table and the entries behind it. Reading starts with check_topo_header, then
// offset_table_fits, which must hold before offset_table_entry cuts out an entry for the list
// readers. Damaged bytes are reported through return values, and a position passed by reference
// moves only when its read succeeds.
struct FileInfo {
  std::string_view name;
  std::string_view magic;
};

// An array of 9 takes only literals of 8 characters plus the terminator, so wrong padding does not
// compile. The explicit 8 matters because a view built from the bare pointer would stop at the
// first NUL.
constexpr std::string_view pad(const char (&magic)[9]) { return {magic, 8}; }

const FileInfo& info(TopoFile file) {
  static const FileInfo kNodes{"nodes.bin", pad("QDNODE\0\0")};
  static const FileInfo kAdjFwd{"adj_fwd.bin", pad("QDADJF\0\0")};
  static const FileInfo kAdjRev{"adj_rev.bin", pad("QDADJR\0\0")};
  static const FileInfo kIdx{"idx.bin", pad("QDIDX\0\0\0")};
  static const FileInfo kSlugs{"slugs.bin", pad("QDSLUG\0\0")};
  static const FileInfo kDict{"dict.bin", pad("QDDICT\0\0")};
  static const FileInfo kSpatial{"spatial.bin", pad("QDSPAT\0\0")};
  static const FileInfo kEdgeMeta{"edgemeta.bin", pad("QDEMET\0\0")};
  static const FileInfo kCollections{"collections.bin", pad("QDCOLL\0\0")};
  switch (file) {
    case TopoFile::Nodes: return kNodes;
    case TopoFile::AdjFwd: return kAdjFwd;
    case TopoFile::AdjRev: return kAdjRev;
    case TopoFile::Idx: return kIdx;
    case TopoFile::Slugs: return kSlugs;
    case TopoFile::Dict: return kDict;
    case TopoFile::Spatial: return kSpatial;
    case TopoFile::EdgeMeta: return kEdgeMeta;
    case TopoFile::Collections: return kCollections;
  }
  return kNodes;  // unreachable: every kind has its case
}

// Goes from the highest byte down, so 02 01 at width 2 gives 0x01, then 0x0102 = 258. The cast to
// uint8_t prevents sign extension. Bounds are the caller's duty: at + width must lie within bytes.
uint64_t read_le(std::string_view bytes, size_t at, int width) {
  uint64_t v = 0;
  for (int k = width - 1; k >= 0; --k) v = v << 8 | static_cast<uint8_t>(bytes[at + k]);
  return v;
}

constexpr int kWidthBytes[4] = {1, 2, 4, 8};

}  // namespace

std::string_view topo_file_name(TopoFile file) { return info(file).name; }
std::string_view topo_file_magic(TopoFile file) { return info(file).magic; }

std::string topo_header(TopoFile file) {
  std::string out(topo_file_magic(file));
  put_le(out, kTopoVersion, 4);
  put_le(out, 0, 4);
  return out;
}

Status check_topo_header(TopoFile file, std::string_view image) {
  if (image.size() < kTopoHeaderSize || image.substr(0, 8) != topo_file_magic(file))
    return make_error("topology: bad or missing magic");
  uint32_t version = topo_version(image);
  // A version past the next few is no version quendal wrote: damage.
  if (version > kTopoVersion + 8)
    return make_error("checkpoint file " + std::string(topo_file_name(file)) + " is damaged");
  if (version > kTopoVersion) {
    return make_error("topology: version " + std::to_string(version) + " newer than supported " +
                      std::to_string(kTopoVersion));
  }
  return {};
}

uint32_t topo_version(std::string_view image) { return static_cast<uint32_t>(read_le(image, 8, 4)); }

Error topo_damaged(TopoFile file) {
  return make_error("topology: " + std::string(topo_file_name(file)) + " is damaged");
}

bool topo_u64(std::string_view image, uint64_t at, uint64_t& out) {
  // Testing at first keeps the subtraction from wrapping; at + 8 is never formed, since it could
  // overflow for a damaged offset.
  if (at > image.size() || image.size() - at < 8) return false;
  out = read_le(image, at, 8);
  return true;
}

bool topo_u32(std::string_view image, uint64_t at, uint32_t& out) {
  if (at > image.size() || image.size() - at < 4) return false;
  out = static_cast<uint32_t>(read_le(image, at, 4));
  return true;
}

// Emits seven bits at a time, lowest first, flagging each byte but the last: 300 gives 0xAC (0x2C
// plus the flag), then 0x02. Zero skips the loop and still takes one byte.
void put_leb128(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

bool read_leb128(std::string_view bytes, size_t& pos, uint64_t& out) {
  uint64_t v = 0;
  for (size_t i = 0; i < kLeb128MaxBytes && pos + i < bytes.size(); ++i) {
    const uint8_t b = static_cast<uint8_t>(bytes[pos + i]);
    // The tenth byte holds bit 63 alone and ends the value.
    if (i == kLeb128MaxBytes - 1 && b > 1) return false;
    v |= uint64_t{b & 0x7Fu} << (7 * i);
    if (b < 0x80) {
      pos += i + 1;
      out = v;
      return true;
    }
  }
  return false;
}

uint8_t width_code(uint64_t value) {
  if (value < 0x100) return 0;
  if (value < 0x10000) return 1;
  if (value <= 0xFFFFFFFFull) return 2;
  return 3;
}

void pack_width_tagged(std::span<const uint64_t> values, std::string& tags, std::string& data) {
  const size_t first_tag = tags.size();
  tags.append((values.size() + 3) / 4, '\0');
  for (size_t k = 0; k < values.size(); ++k) {
    const uint8_t code = width_code(values[k]);
    // Four codes share a byte, the first in the lowest bits: 7, 300 and 70000 have codes 0, 1 and
    // 2, which makes 1 << 2 | 2 << 4 = 0x24.
    tags[first_tag + k / 4] = static_cast<char>(static_cast<uint8_t>(tags[first_tag + k / 4]) |
                                                code << (2 * (k % 4)));
    put_le(data, values[k], kWidthBytes[code]);
  }
}

namespace {

// Appends the deltas of an ascending list in width-tagged form: the tag
// bytes first, then each delta in its width, straight into `out`.
template <typename PeerOf>
void put_deltas(std::string& out, size_t n, PeerOf peer_of) {
  // An index and not a pointer, since appending the values can reallocate out. The tags precede
  // the data, so their bytes are set aside now and filled as each width becomes known.
  const size_t first_tag = out.size();
  out.append((n + 3) / 4, '\0');
  uint64_t previous = 0;
  for (size_t k = 0; k < n; ++k) {
    const uint64_t value = peer_of(k);
    // Requires: ascending order.
    assert(value >= previous);
    // The first delta is the value itself, and equal neighbours give 0. For 5, 300, 300 the deltas
    // are 5, 295, 0, the tag byte is 0x04 and the data is 05 27 01 00.
    const uint64_t delta = value - previous;
    previous = value;
    const uint8_t code = width_code(delta);
    out[first_tag + k / 4] =
        static_cast<char>(static_cast<uint8_t>(out[first_tag + k / 4]) | code << (2 * (k % 4)));
    put_le(out, delta, kWidthBytes[code]);
  }
}

// Reads n width-tagged values at pos as running sums, handing sum k to
// sink(k, sum).
template <typename Sink>
bool read_tagged_sums(std::string_view bytes, size_t& pos, uint64_t n, Sink sink) {
  // Each value takes a byte at least, besides its share of the tags.
  if (n > bytes.size() - pos) return false;
  const size_t tag_bytes = static_cast<size_t>((n + 3) / 4);
  if (tag_bytes > bytes.size() - pos) return false;
  const size_t tags = pos;
  size_t at = pos + tag_bytes;
  uint64_t sum = 0;
  for (size_t k = 0; k < n; ++k) {
    const int width = kWidthBytes[(static_cast<uint8_t>(bytes[tags + k / 4]) >> (2 * (k % 4))) & 3];
    if (bytes.size() - at < static_cast<size_t>(width)) return false;
    const uint64_t delta = read_le(bytes, at, width);
    if (delta > UINT64_MAX - sum) return false;
    sum += delta;
    sink(k, sum);
    at += width;
  }
  // Only a complete read moves pos. The sink may already have received sums from a list that fails
  // later, so callers must not use what it stored after a false.
  pos = at;
  return true;
}

}  // namespace

void put_packed_list(std::string& out, std::span<const uint64_t> ascending) {
  put_leb128(out, ascending.size());
  put_deltas(out, ascending.size(), [&](size_t k) { return ascending[k]; });
}

bool read_packed_list(std::string_view bytes, size_t& pos, std::vector<uint64_t>& out) {
  uint64_t n = 0;
  size_t at = pos;
  if (!read_leb128(bytes, at, n)) return false;
  out.clear();
  // Checked before reserve, so a damaged count cannot ask for a huge allocation.
  if (n > bytes.size() - at) return false;
  out.reserve(static_cast<size_t>(n));
  if (!read_tagged_sums(bytes, at, n, [&](size_t, uint64_t v) { out.push_back(v); })) return false;
  pos = at;
  return true;
}

void put_adjacency_block(std::string& out, std::span<const TopoEdge> edges) {
  put_leb128(out, edges.size());
  put_deltas(out, edges.size(), [&](size_t k) { return edges[k].peer; });
  for (const TopoEdge& e : edges) put_le(out, e.type_id, 4);
  for (const TopoEdge& e : edges) put_le(out, e.attribute, 4);
}

bool read_adjacency_block(std::string_view block, std::vector<TopoEdge>& out) {
  out.clear();
  return append_adjacency_block(block, out);
}

// Decodes the peers straight into the new tail of out, then fills in the two fixed-width runs. A
// zero-length block fails on the missing count, while the single byte 0x00 succeeds and adds
// nothing.
bool append_adjacency_block(std::string_view block, std::vector<TopoEdge>& out) {
  const size_t base = out.size();
  size_t pos = 0;
  uint64_t n = 0;
  if (!read_leb128(block, pos, n)) return false;
  // Eight bytes of type id and attribute index per entry, besides the peers.
  if (n > (block.size() - pos) / 9) return false;
  out.resize(base + static_cast<size_t>(n));
  TopoEdge* entries = out.data() + base;
  if (!read_tagged_sums(block, pos, n, [&](size_t k, uint64_t v) { entries[k].peer = v; }) ||
      block.size() - pos != 8 * n) {
    out.resize(base);
    return false;
  }
  // Exactly 8n bytes are left, so these reads stay in bounds. With n = 2 the type ids sit at pos
  // and pos + 4, the attributes at pos + 8 and pos + 12.
  for (size_t k = 0; k < n; ++k) {
    entries[k].type_id = static_cast<uint32_t>(read_le(block, pos + 4 * k, 4));
    entries[k].attribute = static_cast<uint32_t>(read_le(block, pos + 4 * (n + k), 4));
  }
  return true;
}

std::string encode_adjacency_file(TopoFile file, std::span<const TopoEdge> entries,
                                  std::span<const uint64_t> starts) {
  // Requires: starts holds N + 1 ascending positions ending at entries.size().
  assert(!starts.empty() && starts.back() == entries.size());
  const uint64_t n = starts.size() - 1;
  // The header, two u64 fields and n + 1 offsets take 32 + 8(n + 1) bytes. With two nodes first is
  // 56; if node 0 has one edge to node 1, its block takes 1 + 1 + 1 + 4 + 4 = 11 bytes, node 1's
  // empty block takes 1, and the offsets are 56, 67, 68.
  const uint64_t first = 40 + 8 * n;
  std::string blocks;
  std::vector<uint64_t> offsets;
  offsets.reserve(starts.size());
  for (uint64_t i = 0; i < n; ++i) {
    offsets.push_back(first + blocks.size());
    put_adjacency_block(blocks, entries.subspan(starts[i], starts[i + 1] - starts[i]));
  }
  offsets.push_back(first + blocks.size());
  std::string out = topo_header(file);
  out.reserve(first + blocks.size());
  put_le(out, n, 8);
  put_le(out, first, 8);
  for (uint64_t o : offsets) put_le(out, o, 8);
  out += blocks;
  return out;
}

std::string encode_offset_table_file(TopoFile file, std::span<const std::string_view> entries) {
  const uint64_t k = entries.size();
  size_t body = 0;
  for (std::string_view e : entries) body += e.size();
  // For the entries "ab" and "c" this is 24 + 8 * 3 = 48, and the offsets are 48, 50, 51.
  const uint64_t first = kEntryTableAt + 8 * (k + 1);
  std::string out = topo_header(file);
  out.reserve(first + body);
  put_le(out, k, 8);
  uint64_t at = first;
  put_le(out, at, 8);
  for (std::string_view e : entries) {
    at += e.size();
    put_le(out, at, 8);
  }
  for (std::string_view e : entries) out += e;
  return out;
}

bool offset_table_fits(std::string_view image, size_t table_at, uint64_t count) {
  if (image.size() < table_at) return false;
  // count + 1 offsets of 8 bytes must fit after table_at.
  if (count >= (image.size() - table_at) / 8) return false;
  const uint64_t table_end = table_at + 8 * (count + 1);
  // Reads just the two end offsets, leaving those between to offset_table_entry. With count 0 both
  // are the same field, so an empty table must end the image.
  return read_le(image, table_at, 8) == table_end && read_le(image, table_end - 8, 8) == image.size();
}

std::optional<std::string_view> offset_table_entry(std::string_view image, size_t table_at,
                                                    uint64_t count, uint64_t j) {
  if (j >= count) return std::nullopt;
  const uint64_t table_end = table_at + 8 * (count + 1);
  const uint64_t start = read_le(image, table_at + 8 * j, 8);
  const uint64_t end = read_le(image, table_at + 8 * (j + 1), 8);
  // The fit check did not look at the inner offsets, so each pair is tested here. Equal offsets
  // are accepted and give an empty view.
  if (start < table_end || start > end || end > image.size()) return std::nullopt;
  return image.substr(start, end - start);
}

std::string utf8_lossy(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // The extra 8 bytes are a starting guess; each replacement takes three bytes and the string
  // grows if needed.
  out.reserve(bytes.size() + 8);
  for (size_t i = 0; i < bytes.size();) {
    Utf8Char c = decode_utf8(bytes, i);
    if (c.valid) out.append(bytes.substr(i, c.length));
    else out += "\xEF\xBF\xBD";
    i += c.length;
  }
  return out;
}

}  // namespace quendal
