// Reading the snapshot.json document into a Snapshot. Every record goes
// through one shaped-record reader (object or array form, optional and
// defaulted members); values go straight into the records, so no document
// tree is built and nothing is reserved from a count found in the file.
// The reader under it is the same whether the text is in memory or
// streamed from the file.
#include <array>

#include "common/json_writer.h"
#include "persist/snapshot.h"
#include "persist/snapshot_fields.h"
#include "query/plan/vector_metric.h"
#include "schema/schema_json.h"

namespace quendal {
namespace {

using namespace snapshot_fields;

// A member's position in its name table is its bit in a 32-bit mask, so one record can describe at
// most 32 members this way.
constexpr uint32_t bit(size_t i) { return 1u << i; }

// ---- Record shapes ---------------------------------------------------------

enum RootField : size_t {
  // The order here has to match kRootFields, because read_root casts the position it is handed
  // back to RootField. A record may also come as an array of its values, so moving a member would
  // change which array slot it is read from as well.
  kVersion, kIsDiskBacked, kHasVectorFiles, kTopologyInFiles, kNodes, kEdges,
  kSchemas, kVectors, kHnswIndexes, kBtreeIndexes, kGinIndexes
};
constexpr std::array<std::string_view, 11> kRootFields = {
    "version", "is_disk_backed", "has_vector_files", "topology_in_files", "nodes", "edges",
    "schemas", "vectors", "hnsw_indexes", "btree_indexes", "gin_indexes"};
// Bits 1, 2, 3 and 10, which is 0x40E. When one of these is absent, the member keeps the
// initialiser given in Snapshot.
constexpr uint32_t kRootDefaulted =
    bit(kIsDiskBacked) | bit(kHasVectorFiles) | bit(kTopologyInFiles) | bit(kGinIndexes);
// The first mask holds the members that may be missing, the second the part of them that is
// defaulted rather than optional. Here the first is 0x7CE, which leaves bits 0, 4 and 5: version,
// nodes and edges are required, though Snapshot gives version an initialiser.
constexpr RecordShape kRootShape{
    "struct Snapshot", kRootFields,
    kRootDefaulted | bit(kSchemas) | bit(kVectors) | bit(kHnswIndexes) | bit(kBtreeIndexes),
    kRootDefaulted};

enum NodeField : size_t { kSlug, kPayload, kPayloadOffset, kPayloadLen, kCollection, kSpatialMeta };
constexpr std::array<std::string_view, 6> kNodeFields = {
    "slug", "payload", "payload_offset", "payload_len", "collection", "spatial_meta"};
// Only the slug is required. A node with neither a payload nor an offset passes here, since
// choosing between them is left to the restore.
constexpr RecordShape kNodeShape{
    "struct SnapNode", kNodeFields,
    bit(kPayload) | bit(kPayloadOffset) | bit(kPayloadLen) | bit(kCollection) | bit(kSpatialMeta), 0};

enum EdgeField : size_t { kFrom, kTo, kEdgeType, kMeta };
constexpr std::array<std::string_view, 4> kEdgeFields = {"from", "to", "edge_type", "meta"};
constexpr RecordShape kEdgeShape{"struct SnapEdge", kEdgeFields, bit(kMeta), 0};

// There is no enum for these: read_spatial_meta uses the position directly as an index into its
// pointer table, so both lists must keep the same order.
constexpr std::array<std::string_view, 6> kSpatialMetaFields = {
    "centroid_lat", "centroid_lon", "bbox_min_lat", "bbox_min_lon", "bbox_max_lat", "bbox_max_lon"};
constexpr RecordShape kSpatialMetaShape{"struct SpatialMeta", kSpatialMetaFields, 0, 0};

enum VectorField : size_t { kVectorSlug, kVectorField, kData };
constexpr std::array<std::string_view, 3> kVectorFields = {"slug", "field", "data"};
constexpr RecordShape kVectorShape{"struct SnapVector", kVectorFields, 0, 0};

enum HnswField : size_t { kHnswField, kHnswVersion, kM, kEfConstruction, kMetric, kGraph };
constexpr std::array<std::string_view, 6> kHnswFields = {"field", "version", "m",
                                                        "ef_construction", "metric", "graph"};
// Without these members an index reads as version 0, m 16, ef_construction 200 and Cosine, the
// initialisers of SnapHnsw. The field name and the graph have no such fallback.
constexpr uint32_t kHnswDefaulted = bit(kHnswVersion) | bit(kM) | bit(kEfConstruction) | bit(kMetric);
constexpr RecordShape kHnswShape{"struct SnapHnsw", kHnswFields, kHnswDefaulted, kHnswDefaulted};

enum BtreeField : size_t { kCollectionHash, kBtreeField, kEntries };
constexpr std::array<std::string_view, 3> kBtreeFields = {"collection_hash", "field", "entries"};
constexpr RecordShape kBtreeShape{"struct SnapBtree", kBtreeFields, 0, 0};

constexpr std::array<std::string_view, 4> kKeyVariants = {"Null", "Bool", "Number", "Str"};
// The values are the positions find_name returns for kKeyVariants, so the two lists change
// together.
enum KeyVariant : int { kKeyNull, kKeyBool, kKeyNumber, kKeyStr };

// ---- Values ----------------------------------------------------------------

Status read_text(Reader& r, std::string& out) { return jf::read_string_into(r, out); }

// A null and an absent member end in the same state, an empty optional. An empty string is
// different: it gives an optional that holds "".
Status read_optional_text(Reader& r, std::optional<std::string>& out) {
  QD_ASSIGN_OR_RETURN(bool null, read_null(r));
  if (null) {
    out.reset();
    return {};
  }
  out.emplace();
  return read_text(r, *out);
}

// Any JSON value; null is none.
Status read_optional_value(Reader& r, std::optional<json::Value>& out) {
  // Only a null at the top of the value means none. A null inside an object or array goes through
  // r.value() with the rest of the document.
  QD_ASSIGN_OR_RETURN(bool null, read_null(r));
  if (null) {
    out.reset();
    return {};
  }
  QD_ASSIGN_OR_RETURN(out, r.value());
  return {};
}

template <typename T>
Status read_uint_into(Reader& r, int bits, std::string_view type, T& out) {
  QD_ASSIGN_OR_RETURN(uint64_t v, read_uint(r, bits, type));
  // The cast loses nothing as long as T is at least `bits` wide, because read_uint has refused
  // anything larger. Callers therefore pair 32 with uint32_t and 64 with uint64_t.
  out = static_cast<T>(v);
  return {};
}

template <typename T>
Status read_optional_uint(Reader& r, int bits, std::string_view type, std::optional<T>& out) {
  QD_ASSIGN_OR_RETURN(bool null, read_null(r));
  if (null) {
    out.reset();
    return {};
  }
  out.emplace();
  return read_uint_into(r, bits, type, *out);
}

Status read_bool_into(Reader& r, bool& out) { return jf::read_bool_into(r, out); }

// ---- Records ---------------------------------------------------------------

Status read_spatial_meta(Reader& r, std::optional<SpatialMeta>& out) {
  QD_ASSIGN_OR_RETURN(bool null, read_null(r));
  if (null) {
    out.reset();
    return {};
  }
  SpatialMeta m;
  // Slot i must be the member named at position i of kSpatialMetaFields. All six are doubles, so a
  // swapped pair would compile and exchange coordinates without an error.
  double* fields[] = {&m.centroid_lat, &m.centroid_lon, &m.bbox_min_lat,
                      &m.bbox_min_lon, &m.bbox_max_lat, &m.bbox_max_lon};
  QD_TRY(read_record(r, kSpatialMetaShape, [&](size_t i) -> Status {
    QD_ASSIGN_OR_RETURN(*fields[i], read_f64(r));
    return {};
  }));
  // The optional is set only after the whole record has been read, so it never holds a half-filled
  // box.
  out = m;
  return {};
}

Status read_snap_node(Reader& r, SnapNode& n) {
  return read_record(r, kNodeShape, [&](size_t i) -> Status {
    switch (static_cast<NodeField>(i)) {
      case kSlug: return read_text(r, n.slug);
      case kPayload: return read_optional_value(r, n.payload);
      case kPayloadOffset: return read_optional_uint(r, 64, "u64", n.payload_offset);
      // The length has to fit 32 bits: 4294967295 is taken and 4294967296 is refused.
      case kPayloadLen: return read_optional_uint(r, 32, "u32", n.payload_len);
      case kCollection: return read_optional_text(r, n.collection);
      case kSpatialMeta: return read_spatial_meta(r, n.spatial_meta);
    }
    // Reached only for a position that has no case. The callback is what consumes the member's
    // value, so a member added to the table without a case here would leave the reader standing on
    // that value.
    return {};
  });
}

Status read_snap_edge(Reader& r, SnapEdge& e) {
  return read_record(r, kEdgeShape, [&](size_t i) -> Status {
    switch (static_cast<EdgeField>(i)) {
      case kFrom: return read_text(r, e.from);
      case kTo: return read_text(r, e.to);
      case kEdgeType: return read_text(r, e.edge_type);
      case kMeta: return read_optional_value(r, e.meta);
    }
    return {};
  });
}

// Hot loop of a large snapshot: numbers go straight into the component
// list, which grows as they come.
Status read_components(Reader& r, std::vector<float>& out) {
  // The list may have any length, zero included; nothing here compares it with the other vectors
  // of the same field.
  return jf::read_sequence(r, [&]() -> Status {
    QD_ASSIGN_OR_RETURN(float f, read_f32(r));
    out.push_back(f);
    return {};
  });
}

Status read_snap_vector(Reader& r, SnapVector& v) {
  return read_record(r, kVectorShape, [&](size_t i) -> Status {
    switch (static_cast<VectorField>(i)) {
      case kVectorSlug: return read_text(r, v.slug);
      case kVectorField: return read_text(r, v.field);
      case kData: return read_components(r, v.data);
    }
    return {};
  });
}

// A metric by its bare name or as {"Name":null}; any other kind of value is
// "expected value", as is an empty object or a second member.
Result<query::VectorMetric> read_metric(Reader& r) {
  int c = r.peek();
  if (c != '"' && c != '{') {
    if (c == -1) return r.error("EOF while parsing a value");
    return r.peek_error("expected value");
  }
  const bool object = c == '{';
  if (object) {
    // The depth is counted before the brace is consumed and given back by leave() after the
    // closing brace. Error returns skip leave(), which does not matter because a failure ends the
    // whole read.
    QD_TRY(r.enter());
    r.bump();
    QD_TRY(variant_member_follows(r));
  }
  std::string scratch;
  QD_ASSIGN_OR_RETURN(std::string_view name, jf::read_name(r, scratch));
  // The name is only a view, so it is turned into a code before the reader moves on. A negative
  // code means an unknown name, and any other is used directly as the enum's value.
  int code = query::vector_metric_identifier(name);
  if (code < 0) return jf::unknown_variant(r, name, query::kVectorMetricNames);
  if (object) {
    QD_TRY(jf::expect_colon(r));
    if (r.peek() != 'n') return jf::wrong_kind(r, "unit");
    QD_TRY(r.literal());
    // With a second member the next character is a comma, not the closing brace, and close_variant
    // answers "expected value".
    QD_TRY(close_variant(r));
    r.leave();
  }
  return static_cast<query::VectorMetric>(code);
}

Status read_snap_hnsw(Reader& r, SnapHnsw& h) {
  return read_record(r, kHnswShape, [&](size_t i) -> Status {
    switch (static_cast<HnswField>(i)) {
      case kHnswField: return read_text(r, h.field);
      case kHnswVersion: return read_uint_into(r, 32, "u32", h.version);
      case kM: return read_uint_into(r, 64, "usize", h.m);
      case kEfConstruction: return read_uint_into(r, 64, "usize", h.ef_construction);
      case kMetric: { QD_ASSIGN_OR_RETURN(h.metric, read_metric(r)); return {}; }
      case kGraph: { QD_ASSIGN_OR_RETURN(h.graph, read_snap_hnsw_graph(r)); return {}; }
    }
    return {};
  });
}

// "Null", or one of {"Null":null}, {"Bool":b}, {"Number":n}, {"Str":s}.
Result<IndexKey> read_key(Reader& r) {
  int c = r.peek();
  std::string scratch;
  if (c == '"') {
    QD_ASSIGN_OR_RETURN(std::string_view name, jf::read_name(r, scratch));
    int variant = find_name(kKeyVariants, name);
    if (variant < 0) return jf::unknown_variant(r, name, kKeyVariants);
    // Null is the one variant without a value, so it alone may stand as a bare string. A bare
    // "Bool" is a known name but is refused because its value is missing.
    if (variant != kKeyNull) return r.invalid_type_text("unit variant", "newtype variant");
    return IndexKey{IndexKey::Null{}};
  }
  if (c != '{') {
    if (c == -1) return r.error("EOF while parsing a value");
    return r.peek_error("expected value");
  }
  QD_TRY(r.enter());
  r.bump();
  QD_TRY(variant_member_follows(r));
  QD_ASSIGN_OR_RETURN(std::string_view name, jf::read_name(r, scratch));
  int variant = find_name(kKeyVariants, name);
  if (variant < 0) return jf::unknown_variant(r, name, kKeyVariants);
  QD_TRY(jf::expect_colon(r));
  IndexKey key;
  // Each case consumes exactly the variant's value and leaves the reader just before the closing
  // brace, where close_variant expects it.
  switch (static_cast<KeyVariant>(variant)) {
    case kKeyNull: {
      if (r.peek() != 'n') return jf::wrong_kind(r, "unit");
      QD_TRY(r.literal());
      key.kind = IndexKey::Null{};
      break;
    }
    case kKeyBool: {
      QD_ASSIGN_OR_RETURN(bool b, jf::read_bool(r));
      key.kind = IndexKey::Bool{b};
      break;
    }
    case kKeyNumber: {
      // A number from the file is finite; -0.0 becomes +0.0 as in every key.
      QD_ASSIGN_OR_RETURN(double d, read_f64(r));
      key = IndexKey::number(d);
      break;
    }
    case kKeyStr: {
      IndexKey::Str s;
      QD_TRY(read_text(r, s.value));
      key.kind = std::move(s);
      break;
    }
  }
  QD_TRY(close_variant(r));
  r.leave();
  return key;
}

// [key, [id, ...]]
Status read_btree_entry(Reader& r, SnapBtreeEntry& e) {
  // Checked ahead of read_pair so that a value of another kind is refused as "a tuple of size 2".
  // For example, [{"Number":2.5},[7,9]] gives the key 2.5 with ids 7 and 9.
  if (r.peek() != '[') return jf::wrong_kind(r, "a tuple of size 2");
  return jf::read_pair(r, [&](size_t i) -> Status {
    if (i == 0) {
      QD_ASSIGN_OR_RETURN(e.key, read_key(r));
      return {};
    }
    return jf::read_sequence(r, [&]() -> Status {
      QD_ASSIGN_OR_RETURN(uint64_t id, read_uint(r, 64, "u64"));
      // Ids stay in file order, with duplicates kept; an empty list is accepted.
      e.ids.push_back(id);
      return {};
    });
  });
}

Status read_snap_btree(Reader& r, SnapBtree& b) {
  return read_record(r, kBtreeShape, [&](size_t i) -> Status {
    switch (static_cast<BtreeField>(i)) {
      case kCollectionHash: return read_uint_into(r, 64, "u64", b.collection_hash);
      case kBtreeField: return read_text(r, b.field);
      // Each entry is filled as a separate item and appended once complete, so a failing entry is
      // never added to the list.
      case kEntries: return read_list(r, b.entries, [&](SnapBtreeEntry& e) { return read_btree_entry(r, e); });
    }
    return {};
  });
}

// Moves a read value into its member.
template <typename T>
Status assign(T& into, Result<T> read) {
  // On failure the target keeps its old value and the error is passed on unchanged.
  if (!read.ok()) return std::move(read).error();
  into = std::move(read).value();
  return {};
}

Status read_root(Reader& r, Snapshot& s) {
  return read_record(r, kRootShape, [&](size_t i) -> Status {
    switch (static_cast<RootField>(i)) {
      // The number is stored without being judged. read_snapshot_fd compares it with
      // kSnapshotVersion after the read, while read_snapshot_bytes does not.
      case kVersion: return read_uint_into(r, 32, "u32", s.version);
      case kIsDiskBacked: return read_bool_into(r, s.is_disk_backed);
      case kHasVectorFiles: return read_bool_into(r, s.has_vector_files);
      case kTopologyInFiles: return read_bool_into(r, s.topology_in_files);
      // read_list appends without clearing. That works because the snapshot starts empty and a
      // member given twice is refused.
      case kNodes: return read_list(r, s.nodes, [&](SnapNode& n) { return read_snap_node(r, n); });
      case kEdges: return read_list(r, s.edges, [&](SnapEdge& e) { return read_snap_edge(r, e); });
      case kSchemas:
        // T is deduced from both arguments of assign, so the schema reader has to return a Result
        // of the same optional list type as s.schemas.
        return assign(s.schemas, schema::deserialize_table_schema_slice(r));
      case kVectors:
        return read_optional_list(r, s.vectors, [&](SnapVector& v) { return read_snap_vector(r, v); });
      case kHnswIndexes:
        return read_optional_list(r, s.hnsw_indexes, [&](SnapHnsw& h) { return read_snap_hnsw(r, h); });
      case kBtreeIndexes:
        return read_optional_list(r, s.btree_indexes, [&](SnapBtree& b) { return read_snap_btree(r, b); });
      // Listed in kRootFields although its value is dropped, so it is treated as a known member
      // and falls under the refusal of repeated ones.
      case kGinIndexes: return r.skip_value();
    }
    return {};
  });
}

}  // namespace

Result<Snapshot> Snapshot::read(json::Reader& r) {
  // Has to come before read_root, since the skipping it governs happens while the members are
  // being read.
  r.skip_unbounded();
  Snapshot s;
  QD_TRY(read_root(r, s));
  QD_TRY(r.finish());
  // A source that failed after the root value hid whatever followed it.
  if (r.io_error()) return *r.io_error();
  // The snapshot is a local until this point, so every earlier return discards what had been
  // filled in.
  return s;
}

}  // namespace quendal
