// snapshot.json: what a checkpoint keeps besides the binary files (table
// schemas, stored vectors, HNSW graphs, ordered field indexes and, for a
// database whose payloads live in memory, the nodes and edges themselves).
// This header is the one place of the format: its header layout, its
// records, its writer, its readers and the file operations that put a
// snapshot in place and find it again.
//
// Layout, integers little-endian:
//   offset 0   8 bytes  magic "QDSNAP" and two zero bytes
//   offset 8   8 bytes  format version, 3
//   offset 16  the rest one compact JSON object, the `Snapshot` root, up to
//                       the last byte of the file (no newline after it)
// Record members are written in the order the structures below declare
// them; optional members and lists that are absent are left out, never
// written as null. Readers take members by name in any order (or a record
// as the array of its member values), skip unknown members without a depth
// bound, refuse a member given twice, and name the first required member
// missing.
//
// Reading never builds a document tree: records are filled as their
// members arrive, from a file streamed through an 8 KiB buffer or from
// bytes held in memory, by the same json::Reader, so the two give the same
// values and the same error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "common/result.h"
#include "geo/spatial_meta.h"
#include "persist/snap_hnsw_graph.h"
#include "query/plan/vector_metric.h"
#include "schema/table_schema.h"
#include "storage/index/index_key.h"

namespace quendal {

namespace json {
class Reader;
}

inline constexpr char kSnapshotMagic[8] = {'Q', 'D', 'S', 'N', 'A', 'P', '\0', '\0'};
inline constexpr uint32_t kSnapshotVersion = 3;
inline constexpr size_t kSnapshotHeaderSize = 16;
inline constexpr const char* kSnapshotFileName = "snapshot.json";
inline constexpr const char* kSnapshotTempFileName = "snapshot.json.tmp";

// One node: its slug, and either its document ("payload") or where the
// document lies in payloads.bin; the restore decides which it uses.
struct SnapNode {
  std::string slug;
  std::optional<json::Value> payload;
  std::optional<uint64_t> payload_offset;
  std::optional<uint32_t> payload_len;
  std::optional<std::string> collection;
  std::optional<SpatialMeta> spatial_meta;
};

// One directed edge between two slugs, with its attribute object if any.
struct SnapEdge {
  std::string from;
  std::string to;
  std::string edge_type;
  std::optional<json::Value> meta;
};

// One stored vector of a node's field.
struct SnapVector {
  std::string slug;
  std::string field;
  std::vector<float> data;
};

// One HNSW index. The defaults are what a reader gives a member that is
// absent; writers put version 1 and the field's build parameters.
struct SnapHnsw {
  std::string field;
  uint32_t version = 0;
  uint64_t m = 16;
  uint64_t ef_construction = 200;
  query::VectorMetric metric = query::VectorMetric::Cosine;
  SnapHnswGraph graph;
};

// One ordered field index: entries in ascending key order as written (a
// reader takes them as they come).
struct SnapBtreeEntry {
  IndexKey key;
  std::vector<uint64_t> ids;
};

struct SnapBtree {
  uint64_t collection_hash = 0;
  std::string field;
  std::vector<SnapBtreeEntry> entries;
};

struct Snapshot {
  uint32_t version = kSnapshotVersion;
  bool is_disk_backed = false;
  bool has_vector_files = false;
  bool topology_in_files = false;
  std::vector<SnapNode> nodes;
  std::vector<SnapEdge> edges;
  std::optional<std::vector<schema::TableSchema>> schemas;
  std::optional<std::vector<SnapVector>> vectors;
  std::optional<std::vector<SnapHnsw>> hnsw_indexes;
  std::optional<std::vector<SnapBtree>> btree_indexes;
  // "gin_indexes" is accepted by readers and dropped; nothing holds it.

  // The document without the header. Refuses, before anything is written
  // anywhere, an image holding a non-finite number (which the document
  // could only hold as null, and no reader takes back): "snapshot:
  // non-finite number in struct SnapVector" and the like.
  Result<std::string> write_json() const;

  // Exactly one root value and nothing after it but white space. The
  // reader's depth bound holds for what is read; skipped values are
  // scanned without it. Nothing of a failed read is kept.
  static Result<Snapshot> read(json::Reader& r);
};

// ---- Header -----------------------------------------------------------------

// The 16 header bytes a writer puts before the document.
std::string snapshot_header();

// The text of a refusal of a snapshot written by a newer version.
std::string newer_format_error(uint32_t version);

// Where the JSON text of a whole file held in memory begins: 16 behind a
// header (bytes 0..7 the magic; the version is the u32 at offset 8, bytes
// 12..15 are not looked at), 0 without one. A header version above 3 is
// refused with newer_format_error.
Result<size_t> probe_snapshot_header(std::string_view bytes);

// ---- Reading at open ----------------------------------------------------------

// The snapshot of a remote open, from the whole file in memory: the header
// probe, then the document ("parsing snapshot: " and the reader's text when
// it does not read). The document's "version" is not judged.
Result<Snapshot> read_snapshot_bytes(std::string_view bytes);

// The snapshot steps of a directory open: none when `dir` has no
// snapshot.json (only "not found" counts as none); any other failure to
// open or read it is the system's error. The header is probed, the file is
// streamed from the offset found through an 8 KiB buffer, and a header
// version or a "version" above 3 is refused with newer_format_error, a
// document that does not read with "parsing snapshot: " and its text. The
// file is only read.
Result<std::optional<Snapshot>> read_snapshot_file(const std::string& dir);
// The same over a descriptor the caller opened on a snapshot.json and
// keeps (read from its start; the descriptor stays open).
Result<Snapshot> read_snapshot_fd(int fd);

// ---- Writing ----------------------------------------------------------------

// The first half of putting a snapshot in place: encodes the image (an
// encoding error touches no file), then writes snapshot.json.tmp in `dir`
// (truncating any left by an earlier attempt) with the header and the
// document, flushes it to disk and closes it. snapshot.json is untouched.
Status prepare_snapshot_file(const std::string& dir, const Snapshot& image);

// The second half: renames snapshot.json.tmp over snapshot.json, then
// flushes the directory so that the rename itself survives a power loss.
// A checkpoint of several files prepares them all before it installs any.
Status install_snapshot_file(const std::string& dir);

// Both halves, one after the other.
Status write_snapshot_file(const std::string& dir, const Snapshot& image);

// Test hook: while set, the flushes and the rename of the two halves append
// "sync snapshot.json.tmp", "rename snapshot.json.tmp" and "sync directory"
// to `trace` as they succeed.
void TEST_trace_snapshot_file_steps(std::vector<std::string>* trace);

}  // namespace quendal
