// The compact form of an HNSW index and its file, vecidx.bin: every vector
// reduced to one 8-bit code per dimension, the level-0 links as one flat
// array with per-vector offsets (compressed sparse rows), and the links of
// the higher levels in a small map. The Database keeps a map of these by
// field name; nothing builds one yet, so the map stays empty and the
// writer, which writes nothing for an empty map, produces no file. No open
// reads vecidx.bin.
//
// vecidx.bin (little-endian, no padding, no checksum):
//   0   8  magic "QDVEC001"
//   8   4  u32 number of indexes (low 32 bits)
//   12  ...one record per index, in the map's order:
//     u16 L (name length, low 16 bits), L bytes name (UTF-8)
//     u32 dim, f32 min, f32 scale, u32 entry, u32 top_level, u64 n
//     codes (n * dim bytes, no length prefix)
//     n  x u64 ids
//     n+1 x u32 offsets
//     u64 m, m x u32 neighbours
//     u32 U, then U upper entries: u32 vector index, u8 K, then K times
//       (u32 length, that many u32 vector indexes)
// A record of n vectors of dimension d with m links and no upper entries
// takes 2 + L + 28 + n*d + 8n + 4(n + 1) + 8 + 4m + 4 bytes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace quendal {

inline constexpr char kVecidxMagic[8] = {'Q', 'D', 'V', 'E', 'C', '0', '0', '1'};

struct CompactIndex {
  // dim bytes per vector; a value x codes as round((x - min) / scale)
  // clamped to 0..255.
  std::vector<uint8_t> codes;
  // When set, the codes are a view into this shared buffer instead; the
  // writer skips the whole file then.
  std::shared_ptr<const std::vector<uint8_t>> shared_codes;
  std::vector<uint64_t> ids;
  std::vector<uint32_t> offsets;  // ids.size() + 1 entries
  std::vector<uint32_t> neighbours;
  // Vector index -> its lists on levels 1, 2, ...
  std::map<uint32_t, std::vector<std::vector<uint32_t>>> upper;
  uint64_t dim = 0;
  float min = 0;
  float scale = 1;
  uint64_t top_level = 0;
  uint32_t entry = 0;
};

using CompactIndexes = std::map<std::string, CompactIndex, std::less<>>;

// Writes the map to `path` through `path` with its extension replaced by
// "bin.tmp", flushed to disk and renamed over the target. Writes nothing
// for an empty map, or when any index holds shared codes. On failure the
// temporary file stays and the target is untouched.
Status write_vecidx_file(const CompactIndexes& indexes, const std::string& path);

}  // namespace quendal
