// The JSON form of an HNSW graph, written member by member and read into
// the record as its members arrive.
#include "persist/snap_hnsw_graph.h"

#include <array>
#include <charconv>

#include "common/json_writer.h"
#include "persist/snapshot_fields.h"

namespace quendal {
namespace {

using namespace snapshot_fields;

// Writes an HNSW graph record as JSON text and reads it back. The writer appends to the caller's
// string; the reader lets read_record walk the object and fills one field per member, stopping at
// the first error. GraphField ties the two tables below to the switch in read_snap_hnsw_graph: its
// values are positions in kGraphFields, so names and enumerators must keep the same order. Node
// ids are quoted where they serve as member names and plain numbers elsewhere.
enum GraphField : size_t { kM, kMMax0, kLevelMult, kNodes, kEntryPoint };
constexpr std::array<std::string_view, 5> kGraphFields = {"m", "m_max0", "level_mult", "nodes",
                                                         "entry_point"};
// The mask has one bit per GraphField value, here 1 << 4 = 16 for entry_point, so it moves if the
// enum is reordered.
constexpr RecordShape kGraphShape{"struct HnswGraph", kGraphFields, 1u << kEntryPoint, 0};

void write_ids(const std::vector<uint64_t>& ids, std::string& out) {
  out.push_back('[');
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::write_u64(ids[i], out);
  }
  out.push_back(']');
}

// Appends without clearing, so the caller passes an empty list.
Status read_ids(Reader& r, std::vector<uint64_t>& out) {
  return jf::read_sequence(r, [&]() -> Status {
    QD_ASSIGN_OR_RETURN(uint64_t id, read_uint(r, 64, "u64"));
    out.push_back(id);
    return {};
  });
}

// A member name of "nodes": a node id in decimal digits, alone inside the
// quotes. A name that does not open like a number, or that goes on after
// its digits, is no numeric key; a negative or too large number is
// refused as the number it is.
Result<uint64_t> read_node_key(Reader& r) {
  constexpr std::string_view kNotANumber = "invalid value: expected key to be a number in quotes";
  // Must outlive the parsing below, since the returned view may point into it.
  std::string scratch;
  QD_ASSIGN_OR_RETURN(std::string_view name, jf::read_name(r, scratch));
  const char* begin = name.data();
  const char* end = begin + name.size();
  if (name.empty() || !(name[0] == '-' || (name[0] >= '0' && name[0] <= '9'))) return r.error(kNotANumber);
  // "-5" is refused as an invalid value, while "-5x", "-" and "-0" count as no numeric key.
  if (name[0] == '-') {
    long long negative = 0;
    auto [at, ec] = std::from_chars(begin, end, negative);
    if (ec == std::errc() && at == end && negative < 0) return r.invalid_value(json::Value(negative), "u64");
    if (ec == std::errc::result_out_of_range) return r.error("number out of range");
    return r.error(kNotANumber);
  }
  uint64_t id = 0;
  auto [at, ec] = std::from_chars(begin, end, id);
  // Range is tested before leftover characters, so an oversized number followed by letters is
  // reported as out of range. 18446744073709551615 is the largest id accepted; "12a" stops at the
  // letter and fails the next test.
  if (ec == std::errc::result_out_of_range) return r.error("number out of range");
  if (at != end) return r.error(kNotANumber);
  return id;
}

// {"<id>": [[neighbours of level 0], [level 1], ...], ...}
Status read_nodes(Reader& r, std::vector<SnapHnswGraph::Node>& out) {
  if (r.peek() != '{') return jf::wrong_kind(r, "a map");
  QD_TRY(r.enter());
  r.bump();
  for (bool first = true;; first = false) {
    QD_ASSIGN_OR_RETURN(bool more, r.next_member(first));
    if (!more) break;
    // Fresh for each member, so levels starts empty. A repeated id yields two records here.
    SnapHnswGraph::Node node;
    QD_ASSIGN_OR_RETURN(node.id, read_node_key(r));
    QD_TRY(jf::expect_colon(r));
    // For "7": [[1,2],[3]] the callback runs twice, leaving levels[0] = {1,2} and levels[1] = {3}.
    // The empty level is added first because read_ids fills the last one.
    QD_TRY(jf::read_sequence(r, [&]() -> Status {
      node.levels.emplace_back();
      return read_ids(r, node.levels.back());
    }));
    out.push_back(std::move(node));
  }
  // Pairs with enter above; an error returns without reaching it.
  r.leave();
  return {};
}

Status read_entry_point(Reader& r, std::optional<SnapHnswGraph::EntryPoint>& out) {
  QD_ASSIGN_OR_RETURN(bool null, read_null(r));
  if (null) {
    out.reset();
    return {};
  }
  SnapHnswGraph::EntryPoint entry;
  // The pair is [id, level], so [42,3] gives id 42 at level 3. It is built in a local, and out
  // stays unchanged if either number fails.
  QD_TRY(jf::read_pair(r, [&](size_t i) -> Status {
    QD_ASSIGN_OR_RETURN(uint64_t v, read_uint(r, 64, i == 0 ? "u64" : "usize"));
    (i == 0 ? entry.id : entry.level) = v;
    return {};
  }));
  out = entry;
  return {};
}

}  // namespace

void write_snap_hnsw_graph(const SnapHnswGraph& graph, std::string& out) {
  out.append("{\"m\":");
  json::write_u64(graph.m, out);
  out.append(",\"m_max0\":");
  json::write_u64(graph.m_max0, out);
  out.append(",\"level_mult\":");
  json::write_f64(graph.level_mult, out);
  out.append(",\"nodes\":{");
  for (size_t i = 0; i < graph.nodes.size(); ++i) {
    const SnapHnswGraph::Node& node = graph.nodes[i];
    if (i > 0) out.push_back(',');
    // JSON member names must be strings, so the id is quoted here; read_node_key undoes this.
    out.push_back('"');
    json::write_u64(node.id, out);
    out.append("\":[");
    for (size_t level = 0; level < node.levels.size(); ++level) {
      if (level > 0) out.push_back(',');
      write_ids(node.levels[level], out);
    }
    out.push_back(']');
  }
  out.append("},\"entry_point\":");
  if (graph.entry_point) {
    out.push_back('[');
    json::write_u64(graph.entry_point->id, out);
    out.push_back(',');
    json::write_u64(graph.entry_point->level, out);
    out.push_back(']');
  } else {
    // An empty graph thus ends in "nodes":{},"entry_point":null, and read_entry_point turns the
    // null back into no entry point.
    out.append("null");
  }
  out.push_back('}');
}

Result<SnapHnswGraph> read_snap_hnsw_graph(Reader& r) {
  SnapHnswGraph graph;
  QD_TRY(read_record(r, kGraphShape, [&](size_t i) -> Status {
    switch (static_cast<GraphField>(i)) {
      case kM: { QD_ASSIGN_OR_RETURN(graph.m, read_uint(r, 64, "usize")); return {}; }
      case kMMax0: { QD_ASSIGN_OR_RETURN(graph.m_max0, read_uint(r, 64, "usize")); return {}; }
      case kLevelMult: { QD_ASSIGN_OR_RETURN(graph.level_mult, read_f64(r)); return {}; }
      case kNodes: return read_nodes(r, graph.nodes);
      case kEntryPoint: return read_entry_point(r, graph.entry_point);
    }
    // Reached only for an index outside the five fields, since each case returns.
    return {};
  }));
  return graph;
}

}  // namespace quendal
