// The topology files of a checkpoint, in one place: their names, magics,
// version and byte layouts, the header check with its two messages, and
// the codecs every writer and reader of them shares (LEB128, width-tagged
// lists, packed index lists, adjacency blocks, offset tables). The writer
// (topology_writer.h) and the reader (topology.h) sit beside this header
// and use nothing else to know the format.
//
// Nine files hold node identity and the graph; inside them a node is named
// by its node index, its position in nodes.bin, which lists the nodes in
// ascending NodeId order (unsigned). Collections and edge types are named
// by their position in dict.bin, edge attributes by their position in
// edgemeta.bin. All integers are little-endian.
//
// Every file opens with a 16-byte header: the magic (ASCII padded with NUL
// to 8 bytes), u32 version (written as 2; 2 and below are read), u32
// reserved (0, never read). After it:
//   nodes.bin "QDNODE"   u64 N, then N records of 32 bytes: u64 NodeId,
//                        u64 payload offset, u32 payload length, i32
//                        collection index, i32 spatial index (-1: none),
//                        two u16 zeros. Below version 2 the records are 24
//                        bytes without the NodeId (payload offset, length,
//                        the two indexes, 4 unread bytes), and the NodeId
//                        of node i is the SeaHash of its slug.
//   idx.bin "QDIDX"      u64 N, then N pairs (u64 NodeId, u64 node index)
//                        ascending by NodeId; a reader binary-searches the
//                        fence keys (the NodeIds of pairs 0, 256, 512, ...)
//                        and then the block of at most 256 pairs.
//   adj_fwd.bin "QDADJF", adj_rev.bin "QDADJR"  (adjacency layout)
//                        u64 N, u64 40 + 8N, N + 1 u64 block offsets (the
//                        last one is the file length), the blocks. Node
//                        i's block lists its outgoing (incoming) edges in
//                        ascending peer order: a packed index list of the
//                        peers, then n u32 type ids, then n u32 attribute
//                        indexes (0xFFFFFFFF: none). A node without edges
//                        has the one-byte block 0x00.
//   slugs.bin "QDSLUG", edgemeta.bin "QDEMET", collections.bin "QDCOLL"
//                        (offset-table layout) u64 K, K + 1 u64 offsets
//                        (the first is 32 + 8K, the last the file length),
//                        the entries back to back: node i's UTF-8 slug;
//                        attribute a's compact JSON object; collection c's
//                        members as a packed index list, ascending.
//   dict.bin "QDDICT"    u32 C, C names (u16 length, UTF-8 bytes): the
//                        collections; u32 T, T names: the edge types.
//   spatial.bin "QDSPAT" u64 S, then S records of six f64 (centroid lat,
//                        lon, box min lat, lon, box max lat, lon) in node
//                        order; a node's spatial index names its record.
// A packed index list is a LEB128 count n and a width-tagged list of the n
// deltas of an ascending list (the first value, then the differences). A
// width-tagged list of n values has ceil(n/4) tag bytes, two bits per value
// from the lowest bits up (0: 1 byte, 1: 2, 2: 4, 3: 8; the smallest that
// holds it), then the values in their widths.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
// valid_utf8, which the readers of the files' texts check them with.
#include "common/utf8.h"

namespace quendal {

// The nine files, in the order the writer produces them.
enum class TopoFile : uint8_t { Nodes, AdjFwd, AdjRev, Idx, Slugs, Dict, Spatial, EdgeMeta, Collections };
inline constexpr std::array<TopoFile, 9> kTopoFiles = {
    TopoFile::Nodes, TopoFile::AdjFwd,  TopoFile::AdjRev,   TopoFile::Idx,        TopoFile::Slugs,
    TopoFile::Dict,  TopoFile::Spatial, TopoFile::EdgeMeta, TopoFile::Collections};

// "nodes.bin", ..., "collections.bin".
std::string_view topo_file_name(TopoFile file);
// The magic as stored: ASCII padded with NUL to 8 bytes.
std::string_view topo_file_magic(TopoFile file);

inline constexpr uint32_t kTopoVersion = 2;
inline constexpr size_t kTopoHeaderSize = 16;
// Where the u64 count (the u32 count of dict.bin) sits, and the first byte
// after it.
inline constexpr size_t kTopoCountAt = 16;
inline constexpr size_t kTopoBodyAt = 24;
inline constexpr size_t kNodeRecordSize = 32;
inline constexpr size_t kNodeRecordSizeV1 = 24;
inline constexpr size_t kIdxPairSize = 16;
inline constexpr size_t kSpatialRecordSize = 48;
inline constexpr uint64_t kFenceStride = 256;
// The attribute index of an edge without attributes.
inline constexpr uint32_t kTopoNoAttributes = 0xFFFFFFFFu;
// The collection or spatial index of a node that has none.
inline constexpr int32_t kTopoNoIndex = -1;
// The longest name dict.bin can hold.
inline constexpr size_t kTopoNameMax = 0xFFFF;
// A LEB128 value takes at most this many bytes.
inline constexpr size_t kLeb128MaxBytes = 10;

// One decoded adjacency entry: the peer's node index (the target in
// adj_fwd.bin, the source in adj_rev.bin), its type id and attribute index.
struct TopoEdge {
  uint64_t peer = 0;
  uint32_t type_id = 0;
  uint32_t attribute = kTopoNoAttributes;
  friend bool operator==(const TopoEdge&, const TopoEdge&) = default;
};

// ---- Header.

// The 16 header bytes of a file: magic, version 2, reserved 0.
std::string topo_header(TopoFile file);
// Accepts an image of at least 16 bytes that starts with the file's magic
// and has a version of 2 or less. Otherwise "topology: bad or missing
// magic", or "topology: version {v} newer than supported 2".
Status check_topo_header(TopoFile file, std::string_view image);
// The u32 version of an image whose header checked.
uint32_t topo_version(std::string_view image);
// "topology: {file} is damaged": an image that passed its header check but
// is cut short or inconsistent.
Error topo_damaged(TopoFile file);

// ---- Little-endian fields of an image.

// The u64 (u32) at `at`; false, reading nothing, when it does not fit.
bool topo_u64(std::string_view image, uint64_t at, uint64_t& out);
bool topo_u32(std::string_view image, uint64_t at, uint32_t& out);

// ---- LEB128 and width-tagged lists.

void put_leb128(std::string& out, uint64_t value);
// Reads one value at `pos` and moves past it; false on a value cut short
// or longer than 10 bytes (or beyond 64 bits).
bool read_leb128(std::string_view bytes, size_t& pos, uint64_t& out);

// The width code of a value: 0 below 256, 1 below 65536, 2 up to
// 0xFFFFFFFF, else 3.
uint8_t width_code(uint64_t value);
// Appends the ceil(n/4) tag bytes of the values to `tags` and the values,
// each in its width, to `data`.
void pack_width_tagged(std::span<const uint64_t> values, std::string& tags, std::string& data);

// Appends a packed index list of an ascending list: the LEB128 count, then
// the width-tagged deltas.
// Requires: `ascending` is sorted ascending.
void put_packed_list(std::string& out, std::span<const uint64_t> ascending);
// Reads a packed index list at `pos` into `out` (the running sums, so the
// values), moving past it; false when it is cut short, its count cannot
// fit the bytes left, or a sum passes 2^64.
bool read_packed_list(std::string_view bytes, size_t& pos, std::vector<uint64_t>& out);

// One adjacency block of the edges of one node.
// Requires: `edges` is sorted by peer.
void put_adjacency_block(std::string& out, std::span<const TopoEdge> edges);
// Decodes a whole block into `out` (replacing its contents); false when
// the block is empty, cut short, or has bytes left over. Every paged edge
// listing runs it, so it decodes in place with no allocation but the list.
bool read_adjacency_block(std::string_view block, std::vector<TopoEdge>& out);
// The same, appending the block's entries to `out` (which keeps its
// contents, also when the block is refused).
bool append_adjacency_block(std::string_view block, std::vector<TopoEdge>& out);
// The bytes of adj_fwd.bin or adj_rev.bin. Node i's list is
// entries[starts[i] .. starts[i + 1]); starts has N + 1 positions.
// Requires: file is AdjFwd or AdjRev; each list sorted by peer.
std::string encode_adjacency_file(TopoFile file, std::span<const TopoEdge> entries,
                                  std::span<const uint64_t> starts);

// ---- Offset tables (slugs, edgemeta, collections: the table at 24 with
// `count` + 1 entries; adjacency files: the table at 32 with N + 1).

inline constexpr size_t kEntryTableAt = 24;
inline constexpr size_t kBlockTableAt = 32;

// Appends the offset-table layout of `entries` after a header.
std::string encode_offset_table_file(TopoFile file, std::span<const std::string_view> entries);
// The constant-time check of a table: its count + 1 offsets fit the image,
// the first is the table's end and the last the image's length.
bool offset_table_fits(std::string_view image, size_t table_at, uint64_t count);
// Entry j of a table that fits; none (never out of bounds) when j is not
// below count or its two offsets do not make a range inside the image
// after the table.
// Requires: offset_table_fits(image, table_at, count).
std::optional<std::string_view> offset_table_entry(std::string_view image, size_t table_at,
                                                    uint64_t count, uint64_t j);

// ---- Texts.

// The text with each invalid byte replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quendal
