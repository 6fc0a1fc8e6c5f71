// Encoding a Snapshot as the snapshot.json document: members in declared
// order, straight into one byte buffer, with no intermediate JSON value of
// the whole image. Every number passes one finiteness check on its way
// out; the first non-finite one fails the encoding with the name of its
// record, since the file could only hold it as null.
#include <cmath>

#include "common/json_writer.h"
#include "persist/snapshot.h"
#include "schema/schema_json.h"

namespace quendal {
namespace {

// Walks a Snapshot depth first and appends its JSON text to a string the caller owns. root()
// writes the outer object and hands each collection to list(), which calls back into the method
// for one record. Braces, commas and member names sit inside the string literals, so the order of
// the calls is the syntax of the document. A non-finite number does not stop the walk: it is noted
// in non_finite_, which write_json reads once root() has returned. The binary header is built
// apart from this, by snapshot_header.
class SnapshotWriter {
 public:
  explicit SnapshotWriter(std::string& out) : out_(out) {}

  // The record of the first non-finite number written, or null.
  const char* non_finite() const { return non_finite_; }

  // The version is written unconditionally and first, so each later member can start with its own
  // comma. An absent optional list leaves its member out, while one that is present but empty is
  // written as [], which keeps the two cases apart.
  void root(const Snapshot& s) {
    out_.append("{\"version\":");
    json::write_u64(s.version, out_);
    flag(",\"is_disk_backed\":", s.is_disk_backed);
    flag(",\"has_vector_files\":", s.has_vector_files);
    flag(",\"topology_in_files\":", s.topology_in_files);
    out_.append(",\"nodes\":");
    list(s.nodes, [this](const SnapNode& n) { node(n); });
    out_.append(",\"edges\":");
    list(s.edges, [this](const SnapEdge& e) { edge(e); });
    if (s.schemas) {
      out_.append(",\"schemas\":");
      list(*s.schemas, [this](const schema::TableSchema& t) { schema::serialize_table_schema(t, out_); });
    }
    if (s.vectors) {
      out_.append(",\"vectors\":");
      list(*s.vectors, [this](const SnapVector& v) { vector(v); });
    }
    if (s.hnsw_indexes) {
      out_.append(",\"hnsw_indexes\":");
      list(*s.hnsw_indexes, [this](const SnapHnsw& h) { hnsw(h); });
    }
    if (s.btree_indexes) {
      out_.append(",\"btree_indexes\":");
      list(*s.btree_indexes, [this](const SnapBtree& b) { btree(b); });
    }
    out_.push_back('}');
  }

 private:
  // The callback must append exactly one JSON value, as only the commas between items come from
  // here. Ids 3 and 8 give [3,8]; no items give [].
  template <typename T, typename F>
  void list(const std::vector<T>& items, F&& item) {
    out_.push_back('[');
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_.push_back(',');
      item(items[i]);
    }
    out_.push_back(']');
  }

  // The member text is appended unescaped, so it must already hold its punctuation and quoted
  // name.
  void flag(const char* member, bool value) {
    out_.append(member);
    out_.append(value ? "true" : "false");
  }

  // Only the value is escaped. Where the literal opens an object with '{', the calling method has
  // to append the closing brace.
  void text(const char* member, std::string_view value) {
    out_.append(member);
    json::write_string(value, out_);
  }

  // Keeps the first offending record and still writes the number, so the text is usable only if
  // non_finite() is null afterwards. The record pointer is stored, not copied, hence the string
  // literals.
  void f64(double d, const char* record) {
    if (!std::isfinite(d) && non_finite_ == nullptr) non_finite_ = record;
    json::write_f64(d, out_);
  }

  void node(const SnapNode& n) {
    text("{\"slug\":", n.slug);
    if (n.payload) {
      out_.append(",\"payload\":");
      json::write(*n.payload, out_);
    }
    if (n.payload_offset) {
      out_.append(",\"payload_offset\":");
      json::write_u64(*n.payload_offset, out_);
    }
    if (n.payload_len) {
      out_.append(",\"payload_len\":");
      json::write_u64(*n.payload_len, out_);
    }
    if (n.collection) text(",\"collection\":", *n.collection);
    if (n.spatial_meta) {
      out_.append(",\"spatial_meta\":");
      spatial_meta(*n.spatial_meta);
    }
    out_.push_back('}');
  }

  void spatial_meta(const SpatialMeta& m) {
    static constexpr const char* kRecord = "struct SpatialMeta";
    out_.append("{\"centroid_lat\":");
    f64(m.centroid_lat, kRecord);
    out_.append(",\"centroid_lon\":");
    f64(m.centroid_lon, kRecord);
    out_.append(",\"bbox_min_lat\":");
    f64(m.bbox_min_lat, kRecord);
    out_.append(",\"bbox_min_lon\":");
    f64(m.bbox_min_lon, kRecord);
    out_.append(",\"bbox_max_lat\":");
    f64(m.bbox_max_lat, kRecord);
    out_.append(",\"bbox_max_lon\":");
    f64(m.bbox_max_lon, kRecord);
    out_.push_back('}');
  }

  void edge(const SnapEdge& e) {
    text("{\"from\":", e.from);
    text(",\"to\":", e.to);
    text(",\"edge_type\":", e.edge_type);
    if (e.meta) {
      out_.append(",\"meta\":");
      json::write(*e.meta, out_);
    }
    out_.push_back('}');
  }

  // Hot loop of a large snapshot: one check and one shortest-form write
  // per component.
  void vector(const SnapVector& v) {
    text("{\"slug\":", v.slug);
    text(",\"field\":", v.field);
    out_.append(",\"data\":[");
    for (size_t i = 0; i < v.data.size(); ++i) {
      if (i > 0) out_.push_back(',');
      // Repeats the check of f64 because the component must go out through write_f32: widened to
      // double, 0.1f would need the digits 0.10000000149011612.
      if (!std::isfinite(v.data[i]) && non_finite_ == nullptr) non_finite_ = "struct SnapVector";
      json::write_f32(v.data[i], out_);
    }
    out_.append("]}");
  }

  void hnsw(const SnapHnsw& h) {
    text("{\"field\":", h.field);
    out_.append(",\"version\":");
    json::write_u64(h.version, out_);
    out_.append(",\"m\":");
    json::write_u64(h.m, out_);
    out_.append(",\"ef_construction\":");
    json::write_u64(h.ef_construction, out_);
    text(",\"metric\":", query::vector_metric_name(h.metric));
    out_.append(",\"graph\":");
    // The graph writer receives only the buffer and cannot set non_finite_, so level_mult is
    // tested before the call.
    if (!std::isfinite(h.graph.level_mult) && non_finite_ == nullptr) non_finite_ = "struct HnswGraph";
    write_snap_hnsw_graph(h.graph, out_);
    out_.push_back('}');
  }

  void btree(const SnapBtree& b) {
    out_.append("{\"collection_hash\":");
    json::write_u64(b.collection_hash, out_);
    text(",\"field\":", b.field);
    out_.append(",\"entries\":");
    // Each entry is a pair, as a tagged key cannot be a JSON member name: key Bool true with ids 3
    // and 8 becomes [{"Bool":true},[3,8]].
    list(b.entries, [this](const SnapBtreeEntry& e) {
      out_.push_back('[');
      key(e.key);
      out_.push_back(',');
      list(e.ids, [this](uint64_t id) { json::write_u64(id, out_); });
      out_.push_back(']');
    });
    out_.push_back('}');
  }

  // Externally tagged: "Null", {"Bool":b}, {"Number":d}, {"Str":s}.
  void key(const IndexKey& k) {
    std::visit(
        [this](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, IndexKey::Null>) {
            out_.append("\"Null\"");
          } else if constexpr (std::is_same_v<T, IndexKey::Bool>) {
            flag("{\"Bool\":", v.value);
            out_.push_back('}');
          } else if constexpr (std::is_same_v<T, IndexKey::Number>) {
            out_.append("{\"Number\":");
            f64(v.value, "struct SnapBtree");
            out_.push_back('}');
          } else {
            // A new alternative in the key variant stops the build here instead of being written
            // as a Str.
            static_assert(std::is_same_v<T, IndexKey::Str>);
            text("{\"Str\":", v.value);
            out_.push_back('}');
          }
        },
        k.kind);
  }

  std::string& out_;
  const char* non_finite_ = nullptr;
};

}  // namespace

Result<std::string> Snapshot::write_json() const {
  std::string out;
  SnapshotWriter writer(out);
  writer.root(*this);
  // Tested only after the whole walk; on failure the text built so far is dropped with the local
  // string.
  if (writer.non_finite() != nullptr)
    return make_error(std::string("snapshot: non-finite number in ") + writer.non_finite());
  return out;
}

std::string snapshot_header() {
  // The explicit length copies the magic by count, so a zero byte in it would not end the copy.
  std::string header(kSnapshotMagic, sizeof kSnapshotMagic);
  uint64_t version = kSnapshotVersion;
  // Lowest byte first, whatever the byte order of the host: version 0x0102 gives 02 01 and six
  // zero bytes.
  for (int i = 0; i < 8; ++i) header.push_back(static_cast<char>((version >> (8 * i)) & 0xFF));
  return header;
}

}  // namespace quendal
